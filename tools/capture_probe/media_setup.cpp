/*
 * Reads the scenario file for its sound and permission keys and applies them to a simulated host.
 * The file is parsed, the screen permission is set, and then process voices, device voices and the
 * tap format follow in that order. Both kinds of voice go through one reader, which turns a JSON
 * entry into a tone or a WAV voice. The first bad entry ends the work with an error, and what was
 * applied before it stays on the host.
 */
#include "media_setup.hpp"

#include "common/json_parse.hpp"
#include "platform/sim/media_objects.hpp"

#include <fstream>
#include <sstream>

namespace tandrel::capture_probe {

namespace sim = platform::sim;

namespace {

Result<sim::Voice> read_voice(const json::Json& entry, const std::filesystem::path& folder) {
    // "tone" is looked at first, so an entry that has both keys plays the tone and its "wav" is
    // ignored.
    if (entry.contains("tone")) {
        if (!entry["tone"].is_number()) return fail("\"tone\" must be a frequency in Hz");
        const double amplitude = entry.value("amplitude", 0.25);
        return sim::Voice::tone(entry["tone"].get<double>(), amplitude);
    }
    if (entry.contains("wav")) {
        if (!entry["wav"].is_string()) return fail("\"wav\" must be a file name");
        std::filesystem::path path = entry["wav"].get<std::string>();
        // Relative names count from the scenario's folder, not the working directory: "speech.wav"
        // named in /tmp/a/call.json is /tmp/a/speech.wav. Absolute names are kept.
        if (path.is_relative()) path = folder / path;
        return sim::read_wav_voice(path);
    }
    return fail("a voice has \"tone\" or \"wav\"");
}

}  // namespace

Result<void> apply_media_setup(const std::filesystem::path& scenario_file, sim::Host& host) {
    std::ifstream in(scenario_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto document = json::parse_strict(text.str());
    if (!document) return std::move(document).error().context("could not read {}", scenario_file.string());
    const auto folder = scenario_file.parent_path();
    const auto& top = *document;
    host.set_screen({.granted = top.value("screen_granted", true)});
    if (top.contains("voices")) {
        for (const auto& entry : top["voices"]) {
            // The pid is checked before the voice is read because the error context below already
            // uses it as an integer.
            if (!entry.contains("pid") || !entry["pid"].is_number_integer()) return fail("a voice names its \"pid\"");
            auto voice = read_voice(entry, folder);
            if (!voice) return std::move(voice).error().context("voice of {}", entry["pid"].get<int>());
            host.media().set_voice(entry["pid"].get<std::int32_t>(), std::move(*voice));
        }
    }
    if (top.contains("device_voices")) {
        for (const auto& entry : top["device_voices"]) {
            if (!entry.contains("uid") || !entry["uid"].is_string()) return fail("a device voice names its \"uid\"");
            auto voice = read_voice(entry, folder);
            if (!voice) return std::move(voice).error().context("voice of {}", entry["uid"].get<std::string>());
            host.media().set_device_voice(entry["uid"].get<std::string>(), std::move(*voice));
        }
    }
    if (top.contains("tap_format")) {
        const auto& f = top["tap_format"];
        // Fields left out fall back to 48 kHz, two channels, 32-bit float, interleaved. An entry
        // with just "sample_rate": 44100 therefore changes the rate alone. Without the
        // "tap_format" key the host's own format is left as it is.
        host.media().set_tap_format(sim::pcm_format(f.value("sample_rate", 48'000.0), f.value("channels", 2u),
                                                    f.value("bits", 32u), f.value("float", true),
                                                    f.value("interleaved", true)));
    }
    return ok();
}

}  // namespace tandrel::capture_probe
