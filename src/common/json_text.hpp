#pragma once

// JSON text as our own files and messages are written. Keys keep the order of the value (use Json, that is
// nlohmann::ordered_json, where that order matters).
//
// Both forms fail, rather than write something unreadable, when a string is not valid UTF-8; the error is
// "a string is not valid UTF-8 text" and does not quote the string.

#include "common/json_parse.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tandrel::json {

// Two-space indentation, one member or element per line, ": " between key and value, "{}" and "[]" for
// empty containers, no newline at the end.
Result<std::string> pretty_text(const Json& value);
Result<std::string> pretty_text(const nlohmann::json& value);

// No whitespace at all: {"a":1,"b":[true,null]}
Result<std::string> compact_text(const Json& value);
Result<std::string> compact_text(const nlohmann::json& value);

}  // namespace tandrel::json
