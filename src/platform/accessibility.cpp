// On this system the accessibility tree and the trust are the installed accessibility host's.
#include "platform/accessibility.hpp"

#include "platform/host_accessibility.hpp"
#include "platform/live_objects.hpp"

#include <mutex>
#include <utility>

namespace tandrel::platform {
namespace {

// The process-wide place for the host. The mutex guards the pointer alone, not the calls made on
// the host.
struct Slot {
    std::mutex mutex;
    std::shared_ptr<HostAccessibility> host;
};

Slot& slot() {
    static Slot installed;
    return installed;
}

}  // namespace

// Returns a shared copy, so the host stays alive through a caller's use of it even if its
// installation ends on another thread meanwhile. Null when none is installed.
std::shared_ptr<HostAccessibility> installed_accessibility() {
    auto& installed = slot();
    std::lock_guard lock(installed.mutex);
    return installed.host;
}

// Remembers the host it displaces so that the destructor can put it back. Nested installations
// must therefore end in reverse order, or an older host would be restored over a newer one.
AccessibilityInstallation::AccessibilityInstallation(std::shared_ptr<HostAccessibility> host) {
    auto& installed = slot();
    std::lock_guard lock(installed.mutex);
    previous_ = std::exchange(installed.host, std::move(host));
}

AccessibilityInstallation::~AccessibilityInstallation() {
    // Declared before the lock so that it is destroyed after the unlock. If this was the last
    // reference, the host's destructor runs without the mutex held and may itself call
    // installed_accessibility().
    std::shared_ptr<HostAccessibility> leaving;
    auto& installed = slot();
    std::lock_guard lock(installed.mutex);
    leaving = std::exchange(installed.host, std::move(previous_));
}

namespace ax {
namespace {

// An element carries just its key and no link to a host. Each call on it looks up the host
// installed at that moment. The counter tracks how many elements are alive.
struct ElementObject : cf::Object {
    explicit ElementObject(AxElementKey k) : cf::Object(cf::type_id::ax_ui_element), key(k) { counter().created(); }
    ~ElementObject() override { counter().released(); }
    static LiveCounter& counter() {
        static LiveCounter elements{"accessibility element"};
        return elements;
    }
    AxElementKey key;
};

// The type id is checked before the cast, so a string or boolean passed as an element gives null,
// which callers report as illegal_argument.
const ElementObject* element_of(AXUIElementRef element) {
    if (cf::CFGetTypeID(element) != cf::type_id::ax_ui_element) return nullptr;
    return static_cast<const ElementObject*>(element);
}

// The caller owns the result. New strings, arrays and elements are created for it, while the
// shared booleans are retained first so that the caller's release balances.
cf::TypeRef make_value(const AxValue& value) {
    switch (value.kind) {
        case AxValue::Kind::string: return cf::as_value(cf::create_string(value.text));
        case AxValue::Kind::boolean:
            return cf::CFRetain(value.truth ? cf::kCFBooleanTrue() : cf::kCFBooleanFalse());
        case AxValue::Kind::number:
            // Numbers are never read by this program; they stand for "some other kind of value".
            return cf::CFRetain(cf::kCFBooleanFalse());
        case AxValue::Kind::element: return new ElementObject(value.element);
        case AxValue::Kind::array: {
            std::vector<cf::TypeRef> items;
            items.reserve(value.items.size());
            for (const auto& item : value.items) items.push_back(make_value(item));
            return cf::create_array(std::move(items));
        }
    }
    return nullptr;
}

// The reverse of make_value() for booleans, strings and elements. Any other kind gives nullopt,
// which the attribute setter turns into illegal_argument.
std::optional<AxValue> plain_value(cf::TypeRef value) {
    if (cf::CFGetTypeID(value) == cf::type_id::boolean) return AxValue::of_boolean(cf::CFBooleanGetValue(value));
    if (auto text = cf::string_text(cf::as_string(value))) return AxValue::of_string(std::move(*text));
    if (const auto* element = element_of(value)) return AxValue::of_element(element->key);
    return std::nullopt;
}

}  // namespace

// Without an installed host the process counts as untrusted.
bool AXIsProcessTrusted() {
    auto host = installed_accessibility();
    return host && host->is_process_trusted();
}

bool AXIsProcessTrustedWithOptions(cf::TypeRef options) {
    auto host = installed_accessibility();
    if (!host) return false;
    const bool prompt = cf::CFBooleanGetValue(cf::dictionary_value(options, kAXTrustedCheckOptionPrompt));
    return host->is_process_trusted_with_prompt(prompt);
}

// No host is consulted, so an element can be made for any pid, even when none is installed.
AXUIElementRef AXUIElementCreateApplication(std::int32_t pid) { return new ElementObject(AxElementKey{pid, 0}); }

AXError AXUIElementCopyAttributeValue(AXUIElementRef element, cf::StringRef attribute, cf::TypeRef* value) {
    const auto* target = element_of(element);
    auto name = cf::string_text(attribute);
    // Arguments are checked before the host: a null output pointer gives illegal_argument even
    // when no host is installed, where a valid call would give cannot_complete.
    if (target == nullptr || !name || value == nullptr) return error::illegal_argument;
    auto host = installed_accessibility();
    if (!host) return error::cannot_complete;
    // The host writes into this local, and it is converted only on success, so an error leaves the
    // caller's value untouched.
    AxValue answer;
    const AXError status = host->copy_attribute(target->key, *name, answer);
    if (status != error::success) return status;
    *value = make_value(answer);
    return error::success;
}

AXError AXUIElementSetAttributeValue(AXUIElementRef element, cf::StringRef attribute, cf::TypeRef value) {
    const auto* target = element_of(element);
    auto name = cf::string_text(attribute);
    auto plain = plain_value(value);
    if (target == nullptr || !name || !plain) return error::illegal_argument;
    auto host = installed_accessibility();
    if (!host) return error::cannot_complete;
    return host->set_attribute(target->key, *name, *plain);
}

cf::CFTypeID AXUIElementGetTypeID() { return cf::type_id::ax_ui_element; }

// The host fills window_id directly and its status is passed on unchanged, so read the id only
// after success.
AXError AXUIElementGetWindow(AXUIElementRef element, std::uint32_t* window_id) {
    const auto* target = element_of(element);
    if (target == nullptr || window_id == nullptr) return error::illegal_argument;
    auto host = installed_accessibility();
    if (!host) return error::cannot_complete;
    return host->window_id(target->key, *window_id);
}

}  // namespace ax
}  // namespace tandrel::platform
