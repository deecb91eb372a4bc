#pragma once

// The macOS Accessibility interface as this program uses it: whether the process is trusted (and asking
// the system to prompt for it), the application element of a process, attribute reads and writes with
// their error codes, and the private call that gives a window element's window id. Elements are
// CoreFoundation values (platform/cf_types.hpp) of their own type id.

#include "platform/cf_types.hpp"
#include "platform/core_foundation.hpp"

#include <cstdint>

namespace tandrel::platform::ax {

using AXError = std::int32_t;
using AXUIElementRef = cf::TypeRef;

namespace error {
inline constexpr AXError success = 0;
inline constexpr AXError failure = -25200;
inline constexpr AXError illegal_argument = -25201;
inline constexpr AXError invalid_ui_element = -25202;
inline constexpr AXError cannot_complete = -25204;
inline constexpr AXError attribute_unsupported = -25205;
inline constexpr AXError not_implemented = -25208;
inline constexpr AXError api_disabled = -25211;
inline constexpr AXError no_value = -25212;
}  // namespace error

// The option key that makes AXIsProcessTrustedWithOptions show the system's prompt.
inline constexpr const char* kAXTrustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

bool AXIsProcessTrusted();
// `options`: null, or a dictionary whose kAXTrustedCheckOptionPrompt entry is a boolean.
bool AXIsProcessTrustedWithOptions(cf::TypeRef options);

// A new element owned by the caller (release it with cf::CFRelease).
AXUIElementRef AXUIElementCreateApplication(std::int32_t pid);
// On success `value` receives a value owned by the caller; it is left untouched on an error.
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, cf::StringRef attribute, cf::TypeRef* value);
AXError AXUIElementSetAttributeValue(AXUIElementRef element, cf::StringRef attribute, cf::TypeRef value);
cf::CFTypeID AXUIElementGetTypeID();
// The private _AXUIElementGetWindow: the window id behind a window element.
AXError AXUIElementGetWindow(AXUIElementRef element, std::uint32_t* window_id);

}  // namespace tandrel::platform::ax
