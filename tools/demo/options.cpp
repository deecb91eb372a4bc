#include "options.hpp"

#include "auth/ensure_secure.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace tandrel::demo {

const char* const kUsage =
    "usage: tandrel-demo [--seconds N] [--kind video|audio] [--keep DIR]\n"
    "                    [--service URL --access-token T --refresh-token R]\n"
    "  --seconds N      how long the simulated call is recorded (default 100)\n"
    "  --kind K         video: the call's window with its audio and the microphone (default);\n"
    "                   audio: the call's audio and the microphone\n"
    "  --keep DIR       keep the finished recording in DIR\n"
    "  --service URL    use a service that already runs (https, or http on this machine) instead of\n"
    "                   starting the local one; needs --access-token and --refresh-token\n";

namespace {

Result<double> read_seconds(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
        return fail("--seconds needs a number of seconds, not \"{}\"", text);
    }
    // Below a tenth of a second nothing but the file's header would be written.
    if (value < 0.1 || value > kMaxSeconds) return fail("--seconds must lie between 0.1 and {}", kMaxSeconds);
    return value;
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& arguments) {
    Options options;
    std::map<std::string, std::string> given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            return options;
        }
        if (name != "--seconds" && name != "--kind" && name != "--keep" && name != "--service" &&
            name != "--access-token" && name != "--refresh-token") {
            return fail("unknown option \"{}\"", name);
        }
        if (i + 1 >= arguments.size()) return fail("{} needs a value", name);
        if (!given.emplace(name, arguments[i + 1]).second) return fail("{} is given twice", name);
        ++i;
    }

    if (auto it = given.find("--seconds"); it != given.end()) {
        auto seconds = read_seconds(it->second);
        if (!seconds) return Failure{seconds.error()};
        options.seconds = *seconds;
    }
    if (auto it = given.find("--kind"); it != given.end()) {
        if (it->second == "video") {
            options.kind = records::RecordingKind::Video;
        } else if (it->second == "audio") {
            options.kind = records::RecordingKind::Audio;
        } else {
            return fail("--kind is \"video\" or \"audio\", not \"{}\"", it->second);
        }
    }
    if (auto it = given.find("--keep"); it != given.end()) {
        if (it->second.empty()) return fail("--keep needs a folder");
        options.keep = std::filesystem::path{it->second};
    }

    const bool has_url = given.count("--service") != 0;
    const bool has_access = given.count("--access-token") != 0;
    const bool has_refresh = given.count("--refresh-token") != 0;
    if (has_url || has_access || has_refresh) {
        if (!(has_url && has_access && has_refresh)) {
            return fail("--service, --access-token and --refresh-token go together");
        }
        ExternalService service{given["--service"], given["--access-token"], given["--refresh-token"]};
        // The session's tokens go to this address: the same rule as for every address the service names.
        if (auto secure = auth::api::ensure_secure(service.base_url); !secure) {
            return fail("--service must be an https address, or http on 127.0.0.1 or localhost");
        }
        if (service.access_token.empty() || service.refresh_token.empty()) {
            return fail("--access-token and --refresh-token must not be empty");
        }
        options.service = std::move(service);
    }
    return options;
}

}  // namespace tandrel::demo
