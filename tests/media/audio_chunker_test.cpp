/*
 * Feeds packets to an AudioChunker and checks the WebM chunks that arrive on its channel. A
 * packet's time picks its 30 s window: the first packet of a later window sends the open chunk,
 * and emit(true) sends what is left, marked as last. Most tests go through chunk_range, which
 * pushes and drains the channel on one thread, and through parse, which turns a chunk's bytes back
 * into block and cluster times. The last test encodes real Opus and lets ffmpeg decode the chunks.
 */
#include "media/audio_chunker.hpp"

#include "media/encode_helpers.hpp"
#include "media/media_files.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "webm/parsed_stream.hpp"

#include <gtest/gtest.h>

namespace tandrel::media::live_audio {
namespace {

using records::EncodedPacket;
using webm::writer::AudioTrackInfo;
using webm::writer::Bytes;

constexpr AudioTrackInfo opus_312{.sample_rate = 48'000, .pre_skip = 312, .channels = 2};

// The second byte counts packets modulo 256, so a payload can be matched to its original time even
// after the chunk has restarted its block times.
records::EncodedPacket packet(std::int64_t t) {
    return {Bytes{0xFC, static_cast<std::uint8_t>(t / 20)}, t, true};
}

struct Chunked {
    std::vector<records::AudioChunk> chunks;
    // The chunks that had left when each packet (by its index) had been pushed.
    std::vector<std::size_t> sent_after;
};

// Pushes packets every 20 ms over [from, to), then ends the recording.
Chunked chunk_range(std::int64_t from, std::int64_t to, bool end = true) {
    // The channel is unbounded and polled with try_recv, so the sending and receiving ends can
    // share this thread without blocking each other.
    auto [sender, receiver] = runtime::unbounded_channel<records::AudioChunk>();
    AudioChunker chunker(std::move(sender), opus_312);
    Chunked out;
    auto collect = [&] {
        while (auto chunk = receiver.try_recv()) out.chunks.push_back(std::move(*chunk));
    };
    // `to` is exclusive: (0, 30'020) pushes 0 to 30,000 ms, which is 1,501 packets, and an empty
    // range pushes none.
    for (std::int64_t t = from; t < to; t += 20) {
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(chunker.push(packet(t)));
        collect();
        // The count is cumulative, and index i belongs to the packet at from + 20 * i ms.
        out.sent_after.push_back(out.chunks.size());
    }
    if (end) {
        EXPECT_TRUE(chunker.emit(true));
    }
    // Picks up the chunk that emit has just sent; without this second pass the last chunk would be
    // lost.
    collect();
    return out;
}

testing::ParsedStream parse(const records::AudioChunk& chunk) {
    auto parsed = testing::parse_stream(chunk.bytes);
    // The message is evaluated only when the expectation fails, so the error is dereferenced only
    // when there is one.
    EXPECT_FALSE(parsed.error) << *parsed.error;
    return parsed;
}

TEST(AudioChunker, TheFirstPacketOfTheNextWindowSendsTheChunk) {
    // The recording is left open, so the one chunk seen can only have been sent by push, not by
    // emit.
    const auto result = chunk_range(0, 30'020, false);
    ASSERT_EQ(result.sent_after.size(), 1'501u);
    EXPECT_EQ(result.sent_after[1'499], 0u) << "the packet at 29,980 ms still belongs to chunk 0";
    ASSERT_EQ(result.sent_after[1'500], 1u) << "the packet at 30,000 ms sends chunk 0";
    const auto& first = result.chunks[0];
    EXPECT_EQ(first.number, 0u);
    EXPECT_FALSE(first.last);
    const auto blocks = parse(first).blocks;
    ASSERT_EQ(blocks.size(), 1'500u);
    EXPECT_EQ(blocks.front().time(), 0);
    EXPECT_EQ(blocks.back().time(), 29'980);
}

TEST(AudioChunker, ARecordingOfFortyFiveSecondsEndsWithAShortLastChunk) {
    const auto result = chunk_range(0, 45'000);
    ASSERT_EQ(result.chunks.size(), 2u);
    EXPECT_EQ(result.chunks[0].number, 0u);
    EXPECT_FALSE(result.chunks[0].last);
    EXPECT_EQ(result.chunks[1].number, 1u);
    EXPECT_TRUE(result.chunks[1].last);
    const auto blocks = parse(result.chunks[1]).blocks;
    // 45 s is 2,250 packets; 1,500 fill the first window and 750 remain, the last at 44,980 -
    // 30,000 = 14,980 ms.
    ASSERT_EQ(blocks.size(), 750u);
    EXPECT_EQ(blocks.front().time(), 0) << "times restart at the window's start";
    EXPECT_EQ(blocks.back().time(), 14'980);
    // The block's time is 0 but its payload still carries the original count, 1,500 mod 256 = 220.
    EXPECT_EQ(blocks.front().data, (Bytes{0xFC, static_cast<std::uint8_t>(30'000 / 20)})) << "packet bytes unchanged";
}

TEST(AudioChunker, ExactlySixtySecondsLeavesNoEmptyThirdChunk) {
    // The last packet is at 59,980 ms, inside window 1. With no packet at 60,000 ms window 2 never
    // opens, so the second chunk is still open at the end and emit can mark it as last.
    const auto result = chunk_range(0, 60'000);
    ASSERT_EQ(result.chunks.size(), 2u);
    EXPECT_EQ(result.chunks[1].number, 1u);
    EXPECT_TRUE(result.chunks[1].last);
    EXPECT_EQ(parse(result.chunks[1]).blocks.size(), 1'500u);
}

TEST(AudioChunker, NoAudioMeansNoChunkAtAll) {
    // No packet is pushed, yet chunk_range still calls emit(true), which must succeed without
    // sending anything.
    const auto result = chunk_range(0, 0);
    EXPECT_TRUE(result.chunks.empty());
}

TEST(AudioChunker, EveryChunkIsACompleteFileOfItsOwn) {
    const auto result = chunk_range(0, 65'000);
    ASSERT_EQ(result.chunks.size(), 3u);
    // A writer that has been given no packets holds just the file header, which serves as the
    // expected prefix.
    const auto header = webm::writer::WebmWriter<Bytes>::audio_only({}, opus_312).sink();
    for (const auto& chunk : result.chunks) {
        SCOPED_TRACE(chunk.number);
        // Also keeps the three-iterator std::equal below from reading past the end of a short
        // chunk.
        ASSERT_GT(chunk.bytes.size(), header.size());
        EXPECT_TRUE(std::equal(header.begin(), header.end(), chunk.bytes.begin())) << "each begins with the file header";
        const auto parsed = parse(chunk);
        EXPECT_EQ(parsed.clusters.front(), 0);
        // Cluster times restart at 0 in each chunk and step by 5 s. The third chunk is only 5 s
        // long, so it may have a single cluster and nothing to compare here.
        for (std::size_t i = 1; i < parsed.clusters.size(); ++i) EXPECT_EQ(parsed.clusters[i] - parsed.clusters[i - 1], 5'000);
    }
}

TEST(AudioChunker, ALateStartAndAGapNumberChunksByTheirWindow) {
    auto [sender, receiver] = runtime::unbounded_channel<records::AudioChunk>();
    AudioChunker chunker(std::move(sender), opus_312);
    for (std::int64_t t : {-40, 40, 60}) ASSERT_TRUE(chunker.push(packet(t)));
    ASSERT_TRUE(chunker.push(packet(95'000)));  // the capture stalled for over a minute
    // 95,000 / 30,000 gives window 3, with 5,000 ms left over as the time inside it. Windows 1 and
    // 2 got no packets and produce no chunks, so numbers may skip.
    EXPECT_EQ(chunker.open_chunk(), 3u);
    ASSERT_TRUE(chunker.emit(true));
    EXPECT_EQ(chunker.open_chunk(), std::nullopt);
    ASSERT_TRUE(chunker.emit(true)) << "emitting with nothing open does nothing";

    auto first = receiver.try_recv();
    auto second = receiver.try_recv();
    ASSERT_TRUE(first && second);
    // Neither the skipped windows nor the second emit put anything on the channel.
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_EQ(first->number, 0u);
    std::vector<std::int64_t> times;
    for (const auto& b : parse(*first).blocks) times.push_back(b.time());
    // The packet from before the start is clamped to 0, while 40 and 60 keep their times: the
    // recording is not shifted by 40 ms to make room for it.
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 40, 60}));
    EXPECT_EQ(second->number, 3u);
    EXPECT_TRUE(second->last);
    EXPECT_EQ(parse(*second).blocks.front().time(), 5'000);
}

TEST(AudioChunker, AGoneReceiverIsNoError) {
    auto [sender, receiver] = runtime::unbounded_channel<records::AudioChunk>();
    { auto dropped = std::move(receiver); }
    AudioChunker chunker(std::move(sender), opus_312);
    // 65 s crosses two window boundaries, so push has to send twice to the closed channel, and
    // emit below a third time.
    for (std::int64_t t = 0; t < 65'000; t += 20) ASSERT_TRUE(chunker.push(packet(t)));
    EXPECT_TRUE(chunker.emit(true));
}

// Real decoders open every chunk; each lasts 30 s but the last.
TEST(AudioChunkerDecoded, EveryChunkOpensAndLastsThirtySecondsButTheLast) {
    for (const char* tool : {"ffmpeg", "ffprobe"})
        if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
    tandrel::testing::TempDir dir;

    auto opus = *media::opus_enc::OpusEncoder::create(48'000, 2, 96'000);
    auto [sender, receiver] = runtime::unbounded_channel<records::AudioChunk>();
    // The track description comes from the encoder itself, so the header's pre-skip matches the
    // packets that follow.
    AudioChunker chunker(std::move(sender), testing::track_of(opus));
    for (const auto& p : testing::encode_opus(opus, testing::tone(48'000 * 65, 1'000, 0.3f))) ASSERT_TRUE(chunker.push(p));
    ASSERT_TRUE(chunker.emit(true));

    std::vector<records::AudioChunk> chunks;
    while (auto chunk = receiver.try_recv()) chunks.push_back(std::move(*chunk));
    ASSERT_EQ(chunks.size(), 3u);
    // 65 s of tone splits into two full windows and a remainder of 5 s.
    const double expected_seconds[] = {30.0, 30.0, 5.0};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i].last, i == 2);
        const auto path = dir / ("chunk-" + std::to_string(i) + ".webm");
        testing::write_bytes(path, chunks[i].bytes);
        // Mono 8 kHz is plenty to count the duration by and keeps the decoded file small.
        const auto decoded = testing::run_child({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-y", "-i",
                                                path.string(), "-ac", "1", "-ar", "8000", "-f", "s16le",
                                                (dir / "chunk.s16").string()});
        ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
        EXPECT_EQ(decoded.err, "");
        // The output is mono 16-bit, so one value is one sample and the count over 8,000 is the
        // duration in seconds.
        const double seconds = static_cast<double>(testing::read_values<std::int16_t>(dir / "chunk.s16").size()) / 8'000;
        // A pre-skip of 312 samples, for example, is 6.5 ms at 48 kHz, which fits inside the 20 ms
        // tolerance.
        EXPECT_NEAR(seconds, expected_seconds[i], 0.02) << "30 s of packets less the pre-skip";
    }
}

}  // namespace
}  // namespace tandrel::media::live_audio
