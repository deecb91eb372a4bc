#pragma once

// Half of a surrogate pair alone in a page's string. JSON.stringify writes one as an escape ("\ud800"), but
// it is no character: no reader of text takes it, and no text the program holds can carry it. Such a
// message is read with U+FFFD in its place, and which of its strings held one is kept.

#include "common/json_parse.hpp"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace tandrel::shell::gtk {

struct MendedText {
    std::string text;                 // the JSON text with each lone surrogate's escape as "\ufffd"
    std::set<std::size_t> strings;    // the strings that held one: their places among the text's strings
};

// Counts the strings of the text (object keys and string values alike) in the order they come, from 0.
MendedText mend_lone_surrogates(std::string_view text);

// Goes through the strings of `value` (parsed from the text, objects in the order of their keys) as
// `mend_lone_surrogates` counted them, from `next` on; true when one of them is among `marked`.
bool holds_marked(const json::Json& value, std::size_t& next, const std::set<std::size_t>& marked);

}  // namespace tandrel::shell::gtk
