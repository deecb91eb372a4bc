/*
 * Turns the chosen kind into an owned backend: headless is built directly, any other kind goes
 * through GtkBackend::create, whose error is returned as it came.
 */
#include "shell/gtk/make_backend.hpp"

#include "shell/gtk/gtk_backend.hpp"
#include "shell/headless/headless_backend.hpp"

namespace tandrel::shell::gtk {

Result<std::unique_ptr<Backend>> make_backend(BackendKind kind) {
    if (kind == BackendKind::Headless) return std::unique_ptr<Backend>(std::make_unique<headless::HeadlessBackend>());
    auto desktop = GtkBackend::create();
    if (!desktop) return desktop.error();
    return std::unique_ptr<Backend>(std::move(*desktop));
}

}  // namespace tandrel::shell::gtk
