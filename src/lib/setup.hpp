#pragma once

// The set-up step: run once on the main thread when the event loop is ready. It registers every managed
// state and starts every background part of the program, in a fixed order, and opens the main window last,
// once everything its page may ask for is registered. An error of a step ends the set-up there (the shell
// prints "Failed to setup app: {}" and ends the program); the steps after it do not run.

#include "auth/tokens.hpp"
#include "common/result.hpp"
#include "shell/app.hpp"

#include <memory>
#include <string>

namespace tandrel::lib {

// What the set-up is built over: the program's own values by default (the keychain store, the compiled-in
// address of the service); tests and the tools that run the program in-process give their own.
struct Foundation {
    std::shared_ptr<auth::tokens::TokenStore> tokens;
    std::string api_base_url;
};
Foundation program_foundation();

Result<void> setup(const shell::AppHandle& app);
Result<void> setup_with(const shell::AppHandle& app, const Foundation& foundation);

}  // namespace tandrel::lib
