/*
 * Inspects a finished media file with ffprobe, ffmpeg and OpenSSL, and turns what they say into
 * values the report can print. The checks are independent of one another and each opens the file
 * anew, so they can run in any order. Failures come back as a Result with a message that is ready
 * to be shown.
 */
#include "file_checks.hpp"

#include "run_program.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace tandrel::demo {

namespace {

// ffprobe writes some numbers as JSON numbers and others as strings: a width may come as 1280 but
// a sample rate as "48000". Both are read, and a missing key or another type gives 0.
std::uint32_t number_in(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return 0;
    const auto& value = object[key];
    if (value.is_number_unsigned()) return value.get<std::uint32_t>();
    if (value.is_string()) return static_cast<std::uint32_t>(std::strtoul(value.get<std::string>().c_str(), nullptr, 10));
    return 0;
}

// A missing key or a value that is not a string gives an empty string, where get on the wrong type
// would throw.
std::string text_in(const nlohmann::json& object, const char* key) {
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string{};
}

}  // namespace

Result<Probe> probe_file(const std::filesystem::path& file) {
    auto streams = run_checked({"ffprobe", "-v", "error", "-show_entries",
                                "stream=index,codec_type,codec_name,width,height,sample_rate,channels", "-of", "json",
                                file.string()});
    if (!streams) return streams.error().context("could not probe {}", file.string());
    Probe probe;
    // Covers text that is not JSON, an answer without "streams" and an index of the wrong type:
    // all three end in the one failure below.
    try {
        const auto document = nlohmann::json::parse(*streams);
        for (const auto& s : document.at("streams")) {
            probe.streams.push_back(StreamInfo{.index = s.value("index", 0),
                                               .type = text_in(s, "codec_type"),
                                               .codec = text_in(s, "codec_name"),
                                               .width = number_in(s, "width"),
                                               .height = number_in(s, "height"),
                                               .sample_rate = number_in(s, "sample_rate"),
                                               .channels = number_in(s, "channels")});
        }
    } catch (const nlohmann::json::exception& error) {
        return fail("could not read ffprobe's answer for {}: {}", file.string(), error.what());
    }

    // The length is taken from the packets of the first audio stream, not from a duration stated
    // in the file. Without audio packets it stays 0.
    auto packets = run_checked({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
    if (!packets) return packets.error().context("could not probe {}", file.string());
    std::istringstream lines(*packets);
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        // strtod stops at the comma, so the same line serves for both numbers:
        // "12.480000,0.020000" gives 12.48 and 0.02, an end at 12.5 s.
        const double pts = std::strtod(line.c_str(), nullptr);
        const double duration = std::strtod(line.c_str() + comma + 1, nullptr);
        // The largest end wins, so the order of the packets does not matter.
        probe.duration_seconds = std::max(probe.duration_seconds, pts + duration);
    }
    return probe;
}

Result<void> decode_file(const std::filesystem::path& file) {
    // Decodes everything and throws the result away through the null muxer. At this log level
    // ffmpeg prints errors only, so any text on standard error counts as a failure, even with exit
    // status 0.
    auto run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
    if (!run) return run.error();
    if (run->exit_code != 0 || !run->err.empty()) {
        // Only the first line goes into the message; when ffmpeg printed nothing, the exit status
        // takes its place.
        auto first = run->err.substr(0, run->err.find('\n'));
        return fail("ffmpeg could not decode {}: {}", file.string(),
                    first.empty() ? fmt::format("exit status {}", run->exit_code) : first);
    }
    return ok();
}

Result<std::string> sha256_of_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("could not read {}", file.string());
    // Owned by a unique_ptr so that each of the returns below frees it.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("could not start SHA-256");
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // still count: 1,500,000 bytes arrive as 1,048,576 and then 451,424.
        const auto got = in.gcount();
        if (got > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    // Asks for bad and not fail, since fail is also set by reaching the end in the normal way.
    if (in.bad()) return fail("could not read {}", file.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("could not finish SHA-256");
    std::string hex;
    // Two lower-case digits a byte, with a leading zero (10 becomes "0a"), so 32 bytes give 64
    // characters. run_demo compares this text directly with the service's.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Gives, for example, "0: video vp9 1280x720, 1: audio opus 48000 Hz 2 channels". Other types show
// only index, type and codec.
std::string describe_streams(const std::vector<StreamInfo>& streams) {
    std::string out;
    for (const auto& s : streams) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}: {} {}", s.index, s.type, s.codec);
        if (s.type == "video") out += fmt::format(" {}x{}", s.width, s.height);
        if (s.type == "audio") out += fmt::format(" {} Hz {} channels", s.sample_rate, s.channels);
    }
    return out.empty() ? "none" : out;
}

}  // namespace tandrel::demo
