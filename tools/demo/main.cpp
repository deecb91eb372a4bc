// tandrel-demo: the first run of the main road. A simulated call is recorded through the real capture,
// media pipeline and uploader, uploaded to the local service while the file grows, and checked at the end.

#include "demo.hpp"
#include "options.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        auto options = tandrel::demo::parse_options(arguments);
        if (!options) {
            std::fprintf(stderr, "tandrel-demo: %s\n%s", options.error().message.c_str(), tandrel::demo::kUsage);
            return 2;
        }
        if (options->help) {
            std::fputs(tandrel::demo::kUsage, stdout);
            return 0;
        }
        return tandrel::demo::run_demo(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tandrel-demo: %s\n", error.what());
        return 1;
    }
}
