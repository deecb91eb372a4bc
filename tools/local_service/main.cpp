// local_service: the loopback stand-in of the service, for the demo and for checks outside the test suite.
//
//   local_service [--port P] [--upload-port P] [--worker-port P] [--store DIR] [--quiet]
//                 [--live-audio] [--auto-sign-in] [--no-upload-host] [--create-session] [--recogniser]
//                 [--publish-update VERSION ARCHIVE MINISIG]
//
// It prints its addresses, then one line per request on stderr, and runs until SIGINT or SIGTERM.
// --publish-update serves ARCHIVE (a release archive) and a manifest offering it as VERSION to this platform,
// with the signature file MINISIG (what `minisign -S -m ARCHIVE` wrote); the manifest's address is printed
// as "update {address}".

#include "local_service/local_service.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <cstdlib>
#include <string_view>

using namespace tandrel::local_service;

namespace {

// Returns 2 so that a caller can end with "return usage(...)"; failures thrown while the service
// runs end with 1 instead.
int usage(std::string_view problem) {
    fmt::print(stderr, "local_service: {}\n", problem);
    fmt::print(stderr,
               "usage: local_service [--port P] [--upload-port P] [--worker-port P] [--store DIR] [--quiet]\n"
               "                     [--live-audio] [--auto-sign-in] [--no-upload-host] [--create-session]\n"
               "                     [--recogniser] [--publish-update VERSION ARCHIVE MINISIG]\n");
    return 2;
}

// Works on a copy because strtol needs a terminated string, which a string_view does not promise.
// On failure port keeps its old value. Zero passes, as the range is 0 to 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
    char* end = nullptr;
    std::string copy{text};
    long value = std::strtol(copy.c_str(), &end, 10);
    // The whole text must be the number: for "80x" strtol stops at the x, so the end is not the
    // terminator and the text is refused. A number too large for long comes back as the largest
    // long and fails the range check.
    if (copy.empty() || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Gives nullopt when the file cannot be opened. An empty file is not a failure and gives an empty
// string.
std::optional<std::string> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the terminator that
    // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9, and the returned string then has 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// This build's platform key in the manifest, as the updater reads it.
std::string platform_key() {
#if defined(__APPLE__)
    std::string os = "darwin";
#else
    std::string os = "linux";
#endif
#if defined(__aarch64__)
    return os + "-aarch64";
#else
    return os + "-x86_64";
#endif
}

// The arguments of --publish-update as given: archive and signature are paths here, and the files
// are read only once the service has been created.
struct UpdateToPublish {
    std::string version;
    std::string archive;
    std::string signature;
};

}  // namespace

int main(int argc, char** argv) {
    ServiceOptions options;
    options.quiet = false;
    bool create_session = false;
    std::optional<UpdateToPublish> update;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop's own
        // step goes past it. It does not look at the value, so even one that begins with "--" is
        // taken.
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
        } else if (arg == "--publish-update") {
            // All three values must be there before argv is indexed: with i at 1, argc must be at
            // least 5, since argv[4] is the last one read.
            if (i + 3 >= argc) return usage("--publish-update needs a version, an archive and its signature file");
            update = UpdateToPublish{argv[i + 1], argv[i + 2], argv[i + 3]};
            i += 3;
        } else {
            return usage(fmt::format("unknown option {}", arg));
        }
    }

    // SIGINT and SIGTERM are blocked before the service is created, so that they stay pending for
    // sigwait below instead of ending the process by their default action.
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
        if (update) {
            auto archive = read_all(update->archive);
            auto signature = read_all(update->signature);
            // This return leaves the try block with the service already created, so its destructor
            // runs on the way out.
            if (!archive || !signature) return usage("--publish-update: could not read the archive or its signature");
            // Only the last part of the path is published: "out/app.tar.gz" becomes "app.tar.gz".
            auto name = std::filesystem::path(update->archive).filename().string();
            // The archive goes first because the manifest has to carry the address this call
            // returns.
            auto url = service.publish_update_archive(name, std::move(*archive));
            nlohmann::json manifest = {{"version", update->version},
                                       {"platforms", {{platform_key(), {{"url", url}, {"signature", base64(*signature)}}}}}};
            service.publish_update_manifest(manifest.dump());
            fmt::print("update {}\n", service.update_manifest_url());
        }
        // Output to a pipe is buffered, and the process now sleeps in sigwait; without the flush a
        // program waiting for the addresses would not see them.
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
