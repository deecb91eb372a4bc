#include "common/json_reader.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace tandrel::json {
namespace {

template <typename T>
constexpr bool IS_FIXED_INTEGER = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
std::string expected_integer() {
    return fmt::format("{} {}-bit integer", std::is_signed_v<T> ? "a signed" : "an unsigned", sizeof(T) * 8);
}

template <typename T>
Result<T> read_integer(const Json& value, std::string_view name) {
    const auto wrong = [&] { return fail("{} must be {}", name, expected_integer<T>()); };
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (!std::in_range<T>(number)) return wrong();
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (!std::in_range<T>(number)) return wrong();
        return static_cast<T>(number);
    }
    return wrong();
}

}  // namespace

template <typename T>
Result<T> read_as(const Json& value, std::string_view name) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return fail("{} must be a string", name);
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return fail("{} must be true or false", name);
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.is_number()) return fail("{} must be a number", name);
        return value.get<double>();
    } else if constexpr (IS_FIXED_INTEGER<T>) {
        return read_integer<T>(value, name);
    } else if constexpr (std::is_same_v<T, UtcTime>) {
        if (!value.is_string()) return fail("{} must be an RFC 3339 date and time", name);
        auto time = parse_rfc3339(value.get_ref<const std::string&>());
        if (!time) return fail("{} must be an RFC 3339 date and time", name);
        return *time;
    } else if constexpr (std::is_same_v<T, Uuid>) {
        if (!value.is_string()) return fail("{} must be a uuid", name);
        auto uuid = Uuid::parse(value.get_ref<const std::string&>());
        if (!uuid) return fail("{} must be a uuid", name);
        return *uuid;
    } else {
        static_assert(!sizeof(T), "no JSON reading for this type");
    }
}

template Result<std::string> read_as<std::string>(const Json&, std::string_view);
template Result<bool> read_as<bool>(const Json&, std::string_view);
template Result<double> read_as<double>(const Json&, std::string_view);
template Result<std::int8_t> read_as<std::int8_t>(const Json&, std::string_view);
template Result<std::int16_t> read_as<std::int16_t>(const Json&, std::string_view);
template Result<std::int32_t> read_as<std::int32_t>(const Json&, std::string_view);
template Result<std::int64_t> read_as<std::int64_t>(const Json&, std::string_view);
template Result<std::uint8_t> read_as<std::uint8_t>(const Json&, std::string_view);
template Result<std::uint16_t> read_as<std::uint16_t>(const Json&, std::string_view);
template Result<std::uint32_t> read_as<std::uint32_t>(const Json&, std::string_view);
template Result<std::uint64_t> read_as<std::uint64_t>(const Json&, std::string_view);
template Result<UtcTime> read_as<UtcTime>(const Json&, std::string_view);
template Result<Uuid> read_as<Uuid>(const Json&, std::string_view);

Result<ObjectReader> ObjectReader::of(const Json& value, std::string_view what) {
    if (!value.is_object()) return fail("{} must be an object", what);
    return ObjectReader{value, ""};
}

const Json* ObjectReader::find(std::string_view key) const {
    const auto found = object_->find(key);
    return found == object_->end() ? nullptr : &*found;
}

std::string ObjectReader::quoted(std::string_view key) { return fmt::format("\"{}\"", key); }

Error ObjectReader::locate(Error error) const {
    if (location_.empty()) return error;
    return error.context(std::string_view{location_});
}

Result<ObjectReader> ObjectReader::object(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return located(fail("missing key \"{}\"", key));
    if (!value->is_object()) return located(fail("\"{}\" must be an object", key));
    return ObjectReader{*value, location_.empty() ? quoted(key) : fmt::format("{}.{}", location_, quoted(key))};
}

Result<const Json*> ObjectReader::array(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return located(fail("missing key \"{}\"", key));
    if (!value->is_array()) return located(fail("\"{}\" must be an array", key));
    return value;
}

Result<std::vector<ObjectReader>> ObjectReader::objects(std::string_view key) const {
    auto items = array(key);
    if (!items) return std::move(items).error();
    std::vector<ObjectReader> readers;
    readers.reserve((*items)->size());
    const std::string base = location_.empty() ? quoted(key) : fmt::format("{}.{}", location_, quoted(key));
    for (std::size_t i = 0; i < (*items)->size(); ++i) {
        const Json& item = (**items)[i];
        if (!item.is_object()) return located(fail("\"{}\" must be an array of objects", key));
        readers.push_back(ObjectReader{item, fmt::format("{}[{}]", base, i)});
    }
    return readers;
}

}  // namespace tandrel::json
