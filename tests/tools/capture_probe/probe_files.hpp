#pragma once

// Readers for what capture_probe writes, written from the file formats themselves rather than from the
// probe's code: YUV4MPEG2 video, 16-bit PCM WAV, and the two rows of black-or-white cells that the
// simulated screen paints into every frame (window id above, frame counter below, most significant bit
// first). Plus two small tone measures to tell which tone a stretch of audio carries.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tandrel::testing {

struct Y4mHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rate_numerator = 0;
    std::uint32_t rate_denominator = 0;
};

// Calls `frame` with the header and each frame's luma plane, in order; answers the header and the number of frames.
// Only 4:2:0 streams are read (the colour space tag C420* or none).
struct Y4mScan {
    Y4mHeader header;
    std::size_t frames = 0;
};
Result<Y4mScan> scan_y4m(const std::filesystem::path& path,
                         const std::function<void(const Y4mHeader& header, std::span<const std::uint8_t> luma)>& frame);

struct CellMarks {
    std::uint32_t source = 0;
    std::uint32_t counter = 0;
};
// None when a cell is not wholly black (16) or wholly white (235), or the picture is too small to hold
// the cells: a frame that was scaled, blurred or painted by something else.
std::optional<CellMarks> decode_cells(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height);

struct Wav {
    std::uint32_t sample_rate = 0;
    std::vector<std::vector<float>> channels;  // one vector per channel, samples in [-1, 1)
};
Result<Wav> read_pcm16_wav(const std::filesystem::path& path);

// The frequency of a tone from its rising zero crossings, interpolated between samples.
double crossing_frequency(std::span<const float> samples, double rate);
// How much of the stretch's energy lies at `frequency` (a Goertzel filter): near 1 for a clean tone that
// fills the stretch in whole periods, near 0 when the stretch carries another sound.
double tone_share(std::span<const float> samples, double rate, double frequency);
double rms(std::span<const float> samples);

}  // namespace tandrel::testing
