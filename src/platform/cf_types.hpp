#pragma once

// CoreFoundation's polymorphic values as the accessibility interface hands them out: every value is an
// object with a type id and a reference count (strings, arrays, booleans, dictionaries, and the
// accessibility elements of platform/accessibility.hpp). A value returned by a create or copy call belongs
// to the receiver, who releases it; a value taken out of an array does not (the array keeps it).

#include "platform/core_foundation.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::platform::cf {

using CFTypeID = std::uint64_t;
using CFIndex = std::int64_t;

// The common head of every value. Only this layer makes them; callers see them as TypeRef.
struct Object {
    explicit Object(CFTypeID type_id) : type(type_id) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const CFTypeID type;
    mutable std::atomic<int> references{1};
};

using TypeRef = const Object*;

// The type of a value; 0 for null.
CFTypeID CFGetTypeID(TypeRef value);
CFTypeID CFStringGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFDictionaryGetTypeID();

TypeRef CFRetain(TypeRef value);
// Gives up one reference; null is ignored. Releasing more often than retained aborts, as the system crashes.
void CFRelease(TypeRef value);

// A string as a value, and back (null when the value is not a string).
TypeRef as_value(StringRef string);
StringRef as_string(TypeRef value);
// The new string owns one reference; the text must be UTF-8 (this layer does not check it).
StringRef CFStringCreateWithBytes(std::string_view utf8);

// The number of items; 0 for anything that is not an array.
CFIndex CFArrayGetCount(TypeRef array);
// The item at `index`, not retained; null out of range or for a value that is not an array.
TypeRef CFArrayGetValueAtIndex(TypeRef array, CFIndex index);
// A new array that takes over one reference of each item.
TypeRef create_array(std::vector<TypeRef> adopted_items);

// The two boolean values; never released to zero.
TypeRef kCFBooleanTrue();
TypeRef kCFBooleanFalse();
// True only for kCFBooleanTrue.
bool CFBooleanGetValue(TypeRef boolean);

// A new dictionary from string keys to values; it retains both.
TypeRef create_dictionary(const std::vector<std::pair<StringRef, TypeRef>>& entries);
// The value under the key with this text, not retained; null when absent or not a dictionary.
TypeRef dictionary_value(TypeRef dictionary, std::string_view key);

// Type ids handed to the other object kinds of this layer.
namespace type_id {
inline constexpr CFTypeID string = 7;
inline constexpr CFTypeID dictionary = 18;
inline constexpr CFTypeID array = 19;
inline constexpr CFTypeID boolean = 21;
inline constexpr CFTypeID ax_ui_element = 43;
}  // namespace type_id

}  // namespace tandrel::platform::cf
