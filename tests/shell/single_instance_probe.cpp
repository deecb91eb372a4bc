// A tiny program on the shell layer for the single-instance tests: the first launch prints "ready" and then
// one line per later launch ("launch" and its JSON); a later launch hands itself over and prints nothing.

#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

#include <cstdio>

using namespace tandrel;

int main(int argc, char** argv) {
    shell::Context context;
    context.package = {"Tandrel", "0.4.1", "com.tandrel.probe", "tandrel-desktop"};
    auto built = shell::Builder()
                     .args(std::vector<std::string>(argv, argv + argc))
                     .single_instance([](const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
                         auto line = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
                         std::printf("launch %s\n", line.c_str());
                         std::fflush(stdout);
                         app.exit(0);
                     })
                     .handle_termination_signals()
                     .setup([](const shell::AppHandle&) -> Result<void> {
                         std::printf("ready\n");
                         std::fflush(stdout);
                         return ok();
                     })
                     .build(std::move(context), std::make_unique<shell::headless::HeadlessBackend>());
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().message.c_str());
        return 1;
    }
    if (built->handed_over()) return 0;
    return built->run([](const shell::AppHandle&, const shell::RunEvent&) {});
}
