// The program with one of its parts replaced, for the tests that run it as a child process:
//   tandrel-variant broken-context   the compiled-in context cannot be built
//   tandrel-variant no-tray          the shell cannot make the tray icon
// Every other part is the program's own; the session store is an empty one in memory.

#include "auth/memory_token_store.hpp"
#include "lib/run.hpp"
#include "platform/sim/host.hpp"
#include "shell/headless/headless_backend.hpp"

#include <string>
#include <vector>

using namespace tandrel;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const std::string variant = args.size() > 1 ? args[1] : "";
    platform::sim::ScopedHost host;
    lib::Program parts = lib::program();
    parts.foundation = [] { return lib::Foundation{std::make_shared<auth::tokens::MemoryTokenStore>(), "http://127.0.0.1:9/api"}; };
    if (variant == "broken-context") {
        parts.context = []() -> Result<shell::Context> { return fail("the permission table names no command"); };
    } else if (variant == "no-tray") {
        parts.backend = [](const std::vector<std::string>&) -> Result<std::unique_ptr<shell::Backend>> {
            shell::headless::Options options;
            options.refuse_trays = {"main"};
            return std::unique_ptr<shell::Backend>(std::make_unique<shell::headless::HeadlessBackend>(options));
        };
    } else {
        return 2;
    }
    return lib::run({"tandrel"}, parts);
}
