// local_service: the loopback stand-in of the service, for the demo and for checks outside the test suite.
//
//   local_service [--port P] [--upload-port P] [--worker-port P] [--store DIR] [--quiet]
//                 [--live-audio] [--auto-sign-in] [--no-upload-host] [--create-session] [--recogniser]
//
// It prints its addresses, then one line per request on stderr, and runs until SIGINT or SIGTERM.

#include "local_service/local_service.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

using namespace tandrel::local_service;

namespace {

int usage(std::string_view problem) {
    fmt::print(stderr, "local_service: {}\n", problem);
    fmt::print(stderr,
               "usage: local_service [--port P] [--upload-port P] [--worker-port P] [--store DIR] [--quiet]\n"
               "                     [--live-audio] [--auto-sign-in] [--no-upload-host] [--create-session]\n"
               "                     [--recogniser]\n");
    return 2;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
    char* end = nullptr;
    std::string copy{text};
    long value = std::strtol(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ServiceOptions options;
    options.quiet = false;
    bool create_session = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string_view v;
        if (arg == "--port" || arg == "--upload-port" || arg == "--worker-port") {
            std::uint16_t port = 0;
            if (!value(v) || !parse_port(v, port)) return usage(fmt::format("{} needs a port number", arg));
            (arg == "--port" ? options.port : arg == "--upload-port" ? options.upload_port : options.worker_port) = port;
        } else if (arg == "--store") {
            if (!value(v)) return usage("--store needs a folder");
            options.store = std::filesystem::path{std::string{v}};
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--live-audio") {
            options.live_audio = true;
        } else if (arg == "--auto-sign-in") {
            options.auto_sign_in = true;
        } else if (arg == "--no-upload-host") {
            options.upload_host = false;
        } else if (arg == "--recogniser") {
            options.recogniser = true;
        } else if (arg == "--create-session") {
            create_session = true;
        } else {
            return usage(fmt::format("unknown option {}", arg));
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the service's thread inherits the mask

    try {
        if (options.store) std::filesystem::create_directories(*options.store);
        LocalService service(options);
        fmt::print("api {}\nupload {}\nworker {}\nrealtime {}\n", service.base_url(), service.upload_base_url(),
                   service.worker_url(), service.realtime_url());
        if (create_session) {
            auto tokens = service.create_session();
            fmt::print("session {{\"accessToken\":\"{}\",\"refreshToken\":\"{}\"}}\n", tokens.access_token,
                       tokens.refresh_token);
        }
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& e) {
        fmt::print(stderr, "local_service: {}\n", e.what());
        return 1;
    }
    return 0;
}
