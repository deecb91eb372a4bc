#include "common/json_enumeration.hpp"

#include <string>

namespace tandrel::json {
namespace {

// A text as the error shows it: JSON-quoted, so that control characters cannot break the line.
std::string shown(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string accepted(const std::string_view* names, std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) list += ", ";
        list += shown(names[i]);
    }
    return list;
}

}  // namespace

namespace detail {

Result<std::string_view> enumeration_name(const nlohmann::json& value, const std::string_view* names,
                                          std::size_t count) {
    const std::string* text = nullptr;
    if (value.is_string()) {
        text = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = &value.begin().key();
    } else {
        return fail("expected one of {}", accepted(names, count));
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == *text) return names[i];
    }
    return fail("unknown value {}, expected one of {}", shown(*text), accepted(names, count));
}

}  // namespace detail

}  // namespace tandrel::json
