/*
 * Asks for the Accessibility permission in steps: a process that is already trusted returns at
 * once and leaves the prompt unused, so a later call can still show it.
 */
#include "speakers/allow.hpp"

#include "diagnostics/diagnostics.hpp"
#include "platform/accessibility.hpp"
#include "platform/cf_types.hpp"
#include "platform/core_foundation.hpp"

namespace tandrel::speakers {

namespace ax = ::tandrel::platform::ax;
namespace cf = ::tandrel::platform::cf;

void desktop_allow_speaker_names(const shell::AppHandle& app) {
    if (ax::AXIsProcessTrusted()) return;
    // exchange reads and sets the flag in one step, so of two first calls at once one prompts and
    // the other opens the pane.
    if (!ASKED.exchange(true)) {
        cf::OwnedString key(cf::CFStringCreateWithBytes(ax::kAXTrustedCheckOptionPrompt));
        cf::TypeRef options = cf::create_dictionary({{key.get(), cf::kCFBooleanTrue()}});
        (void)ax::AXIsProcessTrustedWithOptions(options);
        cf::CFRelease(options);
        return;
    }
    if (auto opened = app.open_url(kAccessibilityPane); !opened) {
        diagnostics::write("could not open the accessibility settings: {}", opened.error().message);
    }
}

}  // namespace tandrel::speakers
