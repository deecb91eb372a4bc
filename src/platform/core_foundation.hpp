#pragma once

// Reference-counted strings in the manner of CoreFoundation. A string handed out by a create call or by a
// property read belongs to the receiver, who must release it; every live string is counted.

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::platform::cf {

struct StringObject;
using StringRef = const StringObject*;

// Options dictionaries: this program only ever passes none (null).
using DictionaryRef = const void*;

// A new string holding the UTF-8 text, owned by the caller (one reference).
StringRef create_string(std::string_view utf8);

// The text of the string; none for a null reference.
std::optional<std::string> string_text(StringRef string);

StringRef retain(StringRef string);
// Gives up one reference; null is ignored.
void release(StringRef string);

// Holds one reference and gives it up when released itself.
class OwnedString {
public:
    OwnedString() = default;
    explicit OwnedString(StringRef adopted) : ref_(adopted) {}
    OwnedString(const OwnedString&) = delete;
    OwnedString& operator=(const OwnedString&) = delete;
    OwnedString(OwnedString&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    OwnedString& operator=(OwnedString&& other) noexcept;
    ~OwnedString() { release(ref_); }

    StringRef get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    StringRef ref_ = nullptr;
};

}  // namespace tandrel::platform::cf
