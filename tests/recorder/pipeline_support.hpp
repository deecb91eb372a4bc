#pragma once

// Frames, audio and readers for the tests of the recording's pipeline.

#include "media/echo_canceller.hpp"
#include "media/nv12.hpp"
#include "webm/parsed_stream.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace tandrel::testing {

inline records::I420Frame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t luma) {
    records::I420Frame frame;
    frame.width = width;
    frame.height = height;
    frame.y.assign(std::size_t{width} * height, luma);
    const std::size_t chroma = std::size_t{media::nv12::chroma_extent(width)} * media::nv12::chroma_extent(height);
    frame.u.assign(chroma, 128);
    frame.v.assign(chroma, 128);
    return frame;
}

// `ms` of interleaved stereo at 48 kHz holding `value` on both sides.
inline std::vector<float> stereo(std::int64_t ms, float value) {
    return std::vector<float>(static_cast<std::size_t>(ms) * 96, value);
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<ParsedBlock> blocks_of(const ParsedStream& stream, int track) {
    std::vector<ParsedBlock> out;
    for (const auto& block : stream.blocks) {
        if (block.track == track) out.push_back(block);
    }
    return out;
}

// Hands the microphone frames back unchanged, so tests see exactly what the pipeline's framing does.
class PassThroughModule final : public media::echo::FrameProcessor {
public:
    Result<void> render(std::span<const float>) override { return ok(); }
    Result<void> capture(std::span<const float> near, std::span<float> out) override {
        std::copy(near.begin(), near.end(), out.begin());
        return ok();
    }
};

inline Result<media::echo::EchoCanceller> pass_through_canceller() {
    return media::echo::EchoCanceller(std::make_unique<PassThroughModule>());
}

}  // namespace tandrel::testing
