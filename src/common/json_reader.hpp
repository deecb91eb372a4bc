#pragma once

// Typed access to the members of a parsed JSON object, with errors that say what was expected:
//   missing key "client_start_id"
//   "width" must be an unsigned 32-bit integer
//   "parts"[2]: "etag" must be a string
// Numbers must have the exact kind asked for: 1.0 is not an integer, -1 is not unsigned, and an integer
// that does not fit the asked width is an error, never a wrap-around. Input values are never quoted.
//
// Supported field types: std::string, bool, double (any number), std::int32_t, std::int64_t,
// std::uint32_t, std::uint64_t (and other fixed-width integers), tandrel::UtcTime (RFC 3339 text, any
// offset, converted to UTC), tandrel::Uuid (its standard text forms).

#include "common/json_parse.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "common/uuid.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::json {

// Reads one value as T; `name` is how the value is called in the error ("\"width\"", "\"parts\"[1]").
template <typename T>
Result<T> read_as(const Json& value, std::string_view name);

class ObjectReader {
public:
    // Fails with "{what} must be an object" unless `value` is one. The reader keeps a reference: the
    // value must outlive it.
    static Result<ObjectReader> of(const Json& value, std::string_view what = "the value");

    bool has(std::string_view key) const { return find(key) != nullptr; }
    // The member, or nullptr when the key is absent.
    const Json* find(std::string_view key) const;

    // The key must be present with a value of type T.
    template <typename T>
    Result<T> get(std::string_view key) const {
        const Json* value = find(key);
        if (value == nullptr) return located(fail("missing key \"{}\"", key));
        return located(read_as<T>(*value, quoted(key)));
    }

    // Absent or null gives none; any other value must be of type T.
    template <typename T>
    Result<std::optional<T>> get_nullable(std::string_view key) const {
        const Json* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<T>{};
        auto read = read_as<T>(*value, quoted(key));
        if (!read) return locate(std::move(read).error());
        return std::optional<T>{std::move(*read)};
    }

    // Absent gives the fallback; a present value (null included) must be of type T.
    template <typename T>
    Result<T> get_or(std::string_view key, T fallback) const {
        const Json* value = find(key);
        if (value == nullptr) return fallback;
        return located(read_as<T>(*value, quoted(key)));
    }

    // A nested object; errors found through the returned reader are led by its location ("\"state\": ...").
    Result<ObjectReader> object(std::string_view key) const;
    // An array, as a reference to the member.
    Result<const Json*> array(std::string_view key) const;
    // An array of objects, one reader per element; errors are led by "\"parts\"[i]".
    Result<std::vector<ObjectReader>> objects(std::string_view key) const;

    const Json& value() const { return *object_; }
    // Where this object lies in the document ("" at the top).
    const std::string& location() const { return location_; }

    // Adds this reader's location in front of an error found through it.
    Error locate(Error error) const;

private:
    ObjectReader(const Json& object, std::string location) : object_(&object), location_(std::move(location)) {}

    static std::string quoted(std::string_view key);
    template <typename T>
    Result<T> located(Result<T> result) const {
        if (result) return result;
        return locate(std::move(result).error());
    }
    Failure located(Failure failure) const { return Failure{locate(std::move(failure.error))}; }

    const Json* object_;
    std::string location_;
};

}  // namespace tandrel::json
