/*
 * Implements counted strings on top of a common tagged object: creation hands out one reference,
 * and retain and release pass on to CFRetain and CFRelease. OwnedString gives up its reference
 * through the same release.
 */
#include "platform/core_foundation.hpp"

#include "platform/cf_types.hpp"
#include "platform/live_objects.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tandrel::platform::cf {

struct StringObject : Object {
    explicit StringObject(std::string value) : Object(type_id::string), text(std::move(value)) { counter().created(); }
    ~StringObject() override { counter().released(); }

    static LiveCounter& counter() {
        static LiveCounter strings{"string"};
        return strings;
    }

    std::string text;
};

StringRef create_string(std::string_view utf8) { return new StringObject{std::string(utf8)}; }

TypeRef as_value(StringRef string) { return string; }

StringRef as_string(TypeRef value) {
    // The type tag is checked before the downcast, because the static_cast itself would accept an
    // object of another kind.
    if (value == nullptr || value->type != type_id::string) return nullptr;
    return static_cast<StringRef>(value);
}

std::optional<std::string> string_text(StringRef string) {
    if (string == nullptr) return std::nullopt;
    return string->text;
}

StringRef retain(StringRef string) {
    CFRetain(string);
    return string;
}

void release(StringRef string) { CFRelease(string); }

OwnedString& OwnedString::operator=(OwnedString&& other) noexcept {
    // Without this test a self-move would give up the reference and then null the handle.
    if (this != &other) {
        release(ref_);
        ref_ = other.ref_;
        other.ref_ = nullptr;
    }
    return *this;
}

}  // namespace tandrel::platform::cf
