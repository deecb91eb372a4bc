#pragma once

// Reading an enumeration from JSON: its name as a string, or the one-key object form ({"video": null}).
// Anything else fails naming the rejected text (JSON-quoted) and the accepted names.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace tandrel::json {

namespace detail {
Result<std::string_view> enumeration_name(const nlohmann::json& value, const std::string_view* names,
                                          std::size_t count);
}

// Reads an enumeration value from its JSON string (or the one-key object form) against its names, in
// their declared order.
template <typename E, std::size_t N>
Result<E> read_enumeration(const nlohmann::json& value, const std::array<std::pair<std::string_view, E>, N>& names) {
    std::array<std::string_view, N> texts;
    for (std::size_t i = 0; i < N; ++i) texts[i] = names[i].first;
    auto name = detail::enumeration_name(value, texts.data(), N);
    if (!name) return std::move(name).error();
    for (const auto& [text, e] : names) {
        if (text == *name) return e;
    }
    return fail("unknown value");  // enumeration_name only answers listed names
}

}  // namespace tandrel::json
