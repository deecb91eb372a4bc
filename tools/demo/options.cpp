#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace tandrel::demo {

const char* const kUsage =
    "usage: tandrel-demo [--scenario zoom|meet] [--seconds N] [--kind video|audio] [--keep DIR] [--gui]\n"
    "  --scenario S     zoom: a Zoom call (default); meet: a meeting in Google Chrome with two named\n"
    "                   participants taking turns, whose names the transcript's lines carry (video only)\n"
    "  --seconds N      how long the call goes on once the recording runs (default 60); then the call\n"
    "                   lets go of the microphone and the recording ends 15 s later\n"
    "  --kind K         video: the call's window with its audio and the microphone (default);\n"
    "                   audio: the call's audio and the microphone\n"
    "  --keep DIR       keep the finished recording, the program's log (and with --gui the screenshots) in DIR\n"
    "  --gui            run the program on the desktop shell and take screenshots (needs a display)\n";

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
        if (name == "--gui") {
            if (options.gui) return fail("--gui is given twice");
            options.gui = true;
            continue;
        }
        if (name != "--scenario" && name != "--seconds" && name != "--kind" && name != "--keep") {
            return fail("unknown option \"{}\"", name);
        }
        if (i + 1 >= arguments.size()) return fail("{} needs a value", name);
        if (!given.emplace(name, arguments[i + 1]).second) return fail("{} is given twice", name);
        ++i;
    }

    if (auto it = given.find("--seconds"); it != given.end()) {
        auto seconds = read_seconds(it->second);
        if (!seconds) return seconds.error();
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
    if (auto it = given.find("--scenario"); it != given.end()) {
        if (it->second == "zoom") {
            options.scenario = Scenario::zoom;
        } else if (it->second == "meet") {
            options.scenario = Scenario::meet;
        } else {
            return fail("--scenario is \"zoom\" or \"meet\", not \"{}\"", it->second);
        }
    }
    // The page's speaking indicators follow the sound of the window's capture: an audio recording has none.
    if (options.scenario == Scenario::meet && options.kind == records::RecordingKind::Audio) {
        return fail("--scenario meet records the browser's window: --kind audio does not go with it");
    }
    if (auto it = given.find("--keep"); it != given.end()) {
        if (it->second.empty()) return fail("--keep needs a folder");
        options.keep = std::filesystem::path{it->second};
    }

    return options;
}

}  // namespace tandrel::demo
