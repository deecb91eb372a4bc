/*
 * Reads back recorded video and sound and measures them. scan_y4m hands a Y4M file's frames one at
 * a time to a callback, which can pass the luma to decode_cells to get the two numbers painted in
 * the picture. read_pcm16_wav splits a WAV into one float vector per channel, and
 * crossing_frequency, tone_share and rms judge stretches of those samples. The file readers report
 * malformed input as an error, while the measurements answer 0 when there is nothing to measure.
 */
#include "probe_files.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>

namespace tandrel::testing {

namespace {

// decode_cells accepts exactly these two luma values, so a blended or rescaled cell counts as
// unreadable.
constexpr std::uint8_t white = 235;
constexpr std::uint8_t black = 16;
constexpr std::uint32_t cell_count = 32;

// Parses everything after position `from`: "W1280" from 1 gives 1280. "W12x" fails because only
// two of its three characters are used, and a bare "W" fails through the exception stoul throws.
Result<std::uint32_t> header_number(const std::string& token, std::size_t from) {
    try {
        std::size_t used = 0;
        const auto value = std::stoul(token.substr(from), &used);
        if (used != token.size() - from || value == 0) return fail("bad header field {}", token);
        return static_cast<std::uint32_t>(value);
    } catch (const std::exception&) {
        return fail("bad header field {}", token);
    }
}

Result<Y4mHeader> parse_header(const std::string& line) {
    std::istringstream fields(line);
    std::string token;
    fields >> token;
    if (token != "YUV4MPEG2") return fail("no YUV4MPEG2 signature");
    Y4mHeader header;
    while (fields >> token) {
        if (token[0] == 'W' || token[0] == 'H') {
            auto value = header_number(token, 1);
            if (!value) return value.error();
            (token[0] == 'W' ? header.width : header.height) = *value;
        } else if (token[0] == 'F') {
            const auto colon = token.find(':');
            if (colon == std::string::npos) return fail("bad frame rate {}", token);
            // For "F20:1" the colon is at 3, so the numerator is read from "F20" and the
            // denominator from position 4, giving 20 and 1.
            auto numerator = header_number(token.substr(0, colon), 1);
            auto denominator = header_number(token, colon + 1);
            if (!numerator || !denominator) return fail("bad frame rate {}", token);
            header.rate_numerator = *numerator;
            header.rate_denominator = *denominator;
        } else if (token[0] == 'C' && token.rfind("C420", 0) != 0) {
            // Only the prefix is compared, so variants such as C420jpeg pass, as does a header
            // with no C field.
            return fail("colour space {} is not 4:2:0", token);
        }
    }
    // header_number refuses 0, so a zero size means that the field was absent.
    if (header.width == 0 || header.height == 0) return fail("no frame size in the header");
    return header;
}

// Assembled byte by byte, so the result does not depend on the machine's byte order: 0x80 0xBB
// gives 0xBB80, which is 48000.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

Result<Y4mScan> scan_y4m(const std::filesystem::path& path,
                         const std::function<void(const Y4mHeader& header, std::span<const std::uint8_t> luma)>& frame) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("could not open {}", path.string());
    std::string line;
    if (!std::getline(in, line)) return fail("{} is empty", path.string());
    auto header = parse_header(line);
    if (!header) return std::move(header).error().context("could not read {}", path.string());
    Y4mScan scan{*header, 0};
    const std::size_t luma_bytes = std::size_t{header->width} * header->height;
    // Each chroma plane is half the size both ways, rounded up for odd sizes. At 1280x720 that is
    // 921600 luma bytes and twice 230400 chroma bytes, 1382400 a frame.
    const std::size_t chroma_bytes = std::size_t{(header->width + 1) / 2} * ((header->height + 1) / 2);
    // One buffer serves all frames, so the span given to the callback holds its picture only
    // during that call.
    std::vector<std::uint8_t> picture(luma_bytes + 2 * chroma_bytes);
    while (std::getline(in, line)) {
        // scan.frames counts the frames already delivered, so the messages number frames from 0.
        if (line.rfind("FRAME", 0) != 0) return fail("frame {} of {} has no FRAME tag", scan.frames, path.string());
        in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
        if (static_cast<std::size_t>(in.gcount()) != picture.size()) {
            return fail("frame {} of {} is cut short", scan.frames, path.string());
        }
        frame(scan.header, std::span<const std::uint8_t>(picture.data(), luma_bytes));
        ++scan.frames;
    }
    return scan;
}

std::optional<CellMarks> decode_cells(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height) {
    // With these minimums a cell is at least one pixel each way, and the grid, 33 cell widths and
    // 4 cell heights including its margins, stays inside the picture.
    if (width < cell_count + 2 || height < 12 || luma.size() < std::size_t{width} * height) return std::nullopt;
    // At 1280x720 a cell is 37 by 60 pixels; the rows start at y = 60 and y = 180, and the first
    // cell at x = 37.
    const std::uint32_t cell_width = width / (cell_count + 2);
    const std::uint32_t cell_height = height / 12;
    std::uint32_t rows[2] = {0, 0};
    for (std::uint32_t r = 0; r < 2; ++r) {
        const std::uint32_t top = cell_height * (1 + 2 * r);
        for (std::uint32_t c = 0; c < cell_count; ++c) {
            const std::uint32_t left = cell_width * (1 + c);
            const std::uint8_t value = luma[std::size_t{top} * width + left];
            if (value != white && value != black) return std::nullopt;
            for (std::uint32_t y = top; y < top + cell_height; ++y) {
                for (std::uint32_t x = left; x < left + cell_width; ++x) {
                    // Every pixel must match the cell's top left one, so a torn or partly drawn
                    // picture is rejected instead of giving a wrong number.
                    if (luma[std::size_t{y} * width + x] != value) return std::nullopt;
                }
            }
            // The leftmost cell is the highest bit: 26 black cells followed by white, black,
            // white, black, black, white read as 41.
            rows[r] = (rows[r] << 1) | (value == white ? 1u : 0u);
        }
    }
    return CellMarks{rows[0], rows[1]};
}

Result<Wav> read_pcm16_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("could not open {}", path.string());
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return fail("{} is not a WAV file", path.string());
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::span<const unsigned char> data;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = le32(&bytes[at + 4]);
        // Compared by subtraction, which cannot wrap because the loop condition guarantees the 8
        // header bytes.
        if (size > bytes.size() - at - 8) return fail("chunk at {} of {} runs past the end", at, path.string());
        const unsigned char* body = &bytes[at + 8];
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            // A view into bytes, not a copy, so the samples must be converted before this function
            // returns.
            data = {body, size};
        }
        // RIFF chunks are padded to an even length: a chunk of 5 bytes moves on by 14, 8 for its
        // header, 5 and 1.
        at += 8 + std::size_t{size} + (size & 1u);
    }
    // Also catches a file without a usable "fmt " chunk, since the fields then keep their zeros.
    if (format != 1 || bits != 16 || channels == 0 || rate == 0) return fail("{} is not 16-bit PCM", path.string());
    if (data.size() % (2u * channels) != 0) return fail("{} ends inside a frame", path.string());
    Wav wav;
    wav.sample_rate = rate;
    wav.channels.resize(channels);
    for (std::size_t at = 0; at < data.size(); at += 2) {
        const auto value = static_cast<std::int16_t>(le16(&data[at]));
        // Samples are interleaved: in stereo, byte offsets 0, 2, 4 and 6 go to channels 0, 1, 0
        // and 1. Dividing by 32768 maps -32768 to -1 and keeps the top value just below 1.
        wav.channels[(at / 2) % channels].push_back(static_cast<float>(value) / 32768.0f);
    }
    return wav;
}

double crossing_frequency(std::span<const float> samples, double rate) {
    std::optional<double> first;
    double last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Only upward crossings count, one per period of a plain tone; a sample of exactly 0
        // belongs to the upper side, so it is not counted twice.
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Places the crossing between the samples by a straight line: from -0.1 to 0.3 it lies
            // 0.25 of the way.
            const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (!first) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // n crossings span n - 1 periods. Two crossings 48 samples apart at 48000 Hz give 1000 Hz.
    return static_cast<double>(crossings - 1) * rate / (last - *first);
}

// The Goertzel algorithm: the recurrence yields the squared magnitude of a single frequency
// without a full transform. The result is the part of the total energy that lies at that
// frequency.
double tone_share(std::span<const float> samples, double rate, double frequency) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (const float x : samples) {
        const double s = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
        energy += static_cast<double>(x) * x;
    }
    // Silence and an empty span would otherwise divide 0 by 0.
    if (energy == 0) return 0;
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Scaled so that a pure tone over whole periods gives 1: with amplitude 0.3 and 48000 samples,
    // power is 7200 squared and energy 2160, and 2 * 51840000 / (48000 * 2160) = 1.
    return 2 * power / (static_cast<double>(samples.size()) * energy);
}

// A sine of amplitude 0.3 measures about 0.212 here, its amplitude divided by the square root of
// 2.
double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const float x : samples) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace tandrel::testing
