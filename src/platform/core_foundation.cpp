#include "platform/core_foundation.hpp"

#include "diagnostics/diagnostics.hpp"
#include "platform/live_objects.hpp"

#include <atomic>
#include <cstdlib>

namespace tandrel::platform::cf {

struct StringObject {
    std::string text;
    mutable std::atomic<int> references{1};
};

namespace {

LiveCounter& live_strings() {
    static LiveCounter counter{"string"};
    return counter;
}

}  // namespace

StringRef create_string(std::string_view utf8) {
    live_strings().created();
    return new StringObject{std::string(utf8)};
}

std::optional<std::string> string_text(StringRef string) {
    if (string == nullptr) return std::nullopt;
    return string->text;
}

StringRef retain(StringRef string) {
    if (string != nullptr) string->references.fetch_add(1, std::memory_order_relaxed);
    return string;
}

void release(StringRef string) {
    if (string == nullptr) return;
    const int before = string->references.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) {
        // An over-release is a fault in the caller that the real system would crash on; say so loudly.
        diagnostics::write("platform: a string was released more often than it was retained");
        std::abort();
    }
    if (before == 1) {
        delete string;
        live_strings().released();
    }
}

OwnedString& OwnedString::operator=(OwnedString&& other) noexcept {
    if (this != &other) {
        release(ref_);
        ref_ = other.ref_;
        other.ref_ = nullptr;
    }
    return *this;
}

}  // namespace tandrel::platform::cf
