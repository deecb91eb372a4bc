#pragma once

// Strict reading of JSON text that comes from files or peers we do not control.
//
// Beyond what the JSON grammar demands, the reader refuses an object that names the same key twice (at any
// depth), refuses anything but whitespace after the one value, and limits nesting. Error texts name
// positions, keys and expected types, never the input's own values, so that they are safe to print even
// when the text holds tokens or other secrets.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tandrel::json {

// Objects keep the order their keys had in the text (and that our writers give them).
using Json = nlohmann::ordered_json;

// Deeper nesting than this is refused rather than built, by every reader of text from outside: no file
// of ours and no answer of the service comes near it.
inline constexpr std::size_t MAX_DEPTH = 256;

// What the readers say of nesting deeper than MAX_DEPTH ("nesting deeper than 256 levels"), and how a
// caller tells that refusal apart from text that is not JSON at all.
std::string nesting_refusal();
bool is_nesting_refusal(const Error& error);

// Parses exactly one JSON value. Errors read like "not valid JSON (line 3, column 14)",
// "duplicate key \"parts\"" or "nesting deeper than 256 levels".
Result<Json> parse_strict(std::string_view text);

}  // namespace tandrel::json
