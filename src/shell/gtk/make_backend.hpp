#pragma once

// The backend that `shell::choose_backend` picked, ready to build the application on.

#include "shell/backend.hpp"
#include "shell/backend_choice.hpp"

#include <memory>

namespace tandrel::shell::gtk {

// The desktop backend opens the display on the calling thread, which becomes the main thread.
Result<std::unique_ptr<Backend>> make_backend(BackendKind kind);

}  // namespace tandrel::shell::gtk
