/*
 * Turns the command line into Options in two passes. The first walks the arguments, settles the
 * flags and collects the other options' values by name; the second reads those values in a fixed
 * order, whatever order they were given in. An option that is absent keeps the default from
 * Options, and the first error ends the parsing.
 */
#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace tandrel::demo {

namespace {

// Accepts the text only when strtod used up all of it: "60" passes, while "60s" stops at the "s"
// and fails.
Result<double> read_seconds(const std::string& text) {
    // strtod sets errno on overflow but does not clear it, so an older error would be taken for
    // its own.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The finite test is needed for "nan" and "inf", which strtod reads as numbers; nan would even
    // pass the range test below, since both comparisons with it are false.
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
        // Ends the parsing at once: what follows is not looked at, but an error in front of it has
        // already been returned.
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
        // The next argument is the value whatever it looks like, so "--keep --help" names a folder
        // and prints no help.
        if (i + 1 >= arguments.size()) return fail("{} needs a value", name);
        // emplace leaves an existing entry alone and reports that, which is how a repeated option
        // is noticed.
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
        // Can be judged only here, after both options are read. With --kind left out the kind is
        // video, so --scenario meet works alone.
        return fail("--scenario meet records the browser's window: --kind audio does not go with it");
    }
    if (auto it = given.find("--keep"); it != given.end()) {
        // Only an empty name is refused here; whether the folder exists is not looked at.
        if (it->second.empty()) return fail("--keep needs a folder");
        options.keep = std::filesystem::path{it->second};
    }

    return options;
}

}  // namespace tandrel::demo
