/*
 * Drives the writer through whole streams and checks what reaches its sink. Packets go in by push,
 * drain writes those whose order is settled, and finish uses up the writer and writes whatever is
 * still queued. In-memory writers hand their bytes back from finish, while the logging sink keeps
 * a shared record that tests can read after the sink has moved into the writer. Results are
 * compared with golden bytes or read back through parse_stream.
 */
#include "webm/writer.hpp"

#include "webm/golden_headers.hpp"
#include "webm/hex.hpp"
#include "webm/parsed_stream.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <random>

namespace tandrel::webm::writer {
namespace {

using records::EncodedPacket;
using testing::hex;
using testing::parse_stream;
using testing::to_hex;
namespace golden = testing::golden;

constexpr AudioTrackInfo opus_312{.sample_rate = 48000, .pre_skip = 312, .channels = 2};

// A sink that records every write call, and can be told to fail from a given call on.
struct SinkLog {
    // One entry for each call, failed ones included, so tests can check where one write ends and
    // the next begins.
    std::vector<Bytes> writes;
    int fail_from_call = -1;  // 0-based; -1 never
    bool destroyed = false;

    Bytes all() const {
        Bytes out;
        for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
        return out;
    }
};

class LoggingSink {
public:
    explicit LoggingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
    // Declaring the moves removes copying, so a single sink at a time holds the log on the
    // writer's side.
    LoggingSink(LoggingSink&& other) noexcept = default;
    LoggingSink& operator=(LoggingSink&&) noexcept = default;
    ~LoggingSink() {
        // A moved-from sink has a null pointer and must stay silent. Without this test, moving the
        // sink into the writer would dereference null when the emptied one is destroyed.
        if (log_) log_->destroyed = true;
    }

    Result<void> write_all(ByteView bytes) {
        // The number of earlier entries is this call's 0-based index. Failed calls are logged as
        // well, so the index keeps rising and later calls fail too.
        const int call = static_cast<int>(log_->writes.size());
        if (log_->fail_from_call >= 0 && call >= log_->fail_from_call) {
            // Like a disk that filled up midway: part of the piece arrived.
            log_->writes.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
            return fail("no space left on device");
        }
        log_->writes.emplace_back(bytes.begin(), bytes.end());
        return ok();
    }

private:
    std::shared_ptr<SinkLog> log_;
};

records::EncodedPacket packet(std::int64_t timestamp, bool key = true, std::size_t size = 3) {
    // The fill byte comes from the timestamp, so that packets with different times usually differ
    // in content: 20 fills with 14 hex, and -20 with 6C.
    return records::EncodedPacket{Bytes(size, static_cast<std::uint8_t>(timestamp & 0x7F)), timestamp, key};
}

Bytes audio_only_header() {
    Bytes expected = hex(golden::ebml_header);
    // The order is that of the stream. The Tracks prefix carries just an id and a size of 73 (C9),
    // so the 73-byte audio entry has to follow it directly.
    for (const char* piece : {golden::segment_header, golden::info, golden::tracks_audio_only_prefix,
                              golden::audio_entry_312}) {
        const Bytes b = hex(piece);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    return expected;
}

Bytes audio_only_stream(const std::vector<records::EncodedPacket>& packets) {
    auto writer = WebmWriter<Bytes>::audio_only({}, opus_312);
    for (const auto& p : packets) {
        writer.push_audio(p);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // bytes.
        EXPECT_TRUE(writer.drain(false));
    }
    return *std::move(writer).finish();
}

// Video-and-audio writer over a logging sink, with each push drained the way every caller does.
struct AvFixture {
    // Members are initialised in this order, and it matters: the writer's sink needs the log, and
    // the count below must be taken after the front has been written.
    std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
    WebmWriter<LoggingSink> writer = *WebmWriter<LoggingSink>::create(LoggingSink(log), 640, 360, opus_312);
    // Number of writes the front took; tests skip that many to reach the first cluster.
    std::size_t header_writes = log->writes.size();

    void video(std::int64_t t, bool key) {
        writer.push_video(packet(t, key));
        // A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_TRUE(writer.drain(false));
    }
    void audio(std::int64_t t) {
        writer.push_audio(packet(t));
        ASSERT_TRUE(writer.drain(false));
    }
    // (track, block time) of everything written so far.
    std::vector<std::pair<int, std::int64_t>> blocks() const {
        // This works in the middle of a stream because clusters have unknown size, so an
        // unfinished one still parses.
        const auto parsed = parse_stream(log->all());
        // The message is evaluated only on failure, so an empty error is not dereferenced.
        EXPECT_FALSE(parsed.error) << *parsed.error;
        std::vector<std::pair<int, std::int64_t>> out;
        for (const auto& b : parsed.blocks) out.emplace_back(b.track, b.time());
        return out;
    }
};

using Blocks = std::vector<std::pair<int, std::int64_t>>;

TEST(WebmWriterHeader, AWriterWithoutPacketsWritesOnlyTheFront) {
    // In memory only the joined bytes can be seen; the logging sink below also shows how they are
    // split into writes.
    EXPECT_EQ(to_hex(audio_only_stream({})), to_hex(audio_only_header()));

    auto log = std::make_shared<SinkLog>();
    auto writer = WebmWriter<LoggingSink>::create(LoggingSink(log), 1920, 1080, opus_312);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(std::move(*writer).finish());
    ASSERT_EQ(log->writes.size(), 4u) << "one write each: EBML header, Segment, Info, Tracks";
    EXPECT_EQ(to_hex(log->writes[0]), to_hex(hex(golden::ebml_header)));
    EXPECT_EQ(to_hex(log->writes[1]), to_hex(hex(golden::segment_header)));
    EXPECT_EQ(to_hex(log->writes[2]), to_hex(hex(golden::info)));
    // The prefix declares 105 bytes (E9): 32 for the video entry plus 73 for the audio entry.
    Bytes tracks = hex(golden::tracks_video_audio_prefix);
    for (const char* entry : {golden::video_entry_1920x1080, golden::audio_entry_312}) {
        const Bytes b = hex(entry);
        tracks.insert(tracks.end(), b.begin(), b.end());
    }
    EXPECT_EQ(to_hex(log->writes[3]), to_hex(tracks));
}

// The time -40 is raised to 0 for both the cluster and the block. Block size 86 is six: track, two
// bytes of relative time, flags, and the two packet bytes.
TEST(WebmWriterBytes, NegativeFirstAudioPacketStartsClusterZero) {
    const Bytes stream = audio_only_stream({records::EncodedPacket{hex("AA BB"), -40, true}});
    const Bytes header = audio_only_header();
    ASSERT_GT(stream.size(), header.size());
    EXPECT_EQ(to_hex(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(header.size()), stream.end())),
              "1F 43 B6 75 01 FF FF FF FF FF FF FF E7 81 00 A3 86 82 00 00 80 AA BB");
}

struct BlockSizeCase {
    std::size_t packet_bytes;
    const char* block_prefix;
};

void PrintTo(const BlockSizeCase& c, std::ostream* os) { *os << c.packet_bytes; }

class SimpleBlockSize : public ::testing::TestWithParam<BlockSizeCase> {};

// The block adds four bytes of its own to the packet. 122 gives 126 and still fits one size byte,
// FE; 123 gives 127 and needs two, 40 7F.
TEST_P(SimpleBlockSize, FollowsTheShortestSizeRule) {
    // Time 7 fits one byte, which keeps the Timestamp element at three bytes and the block offset
    // below fixed.
    const Bytes stream = audio_only_stream({packet(7, true, GetParam().packet_bytes)});
    const auto parsed = parse_stream(stream);
    ASSERT_FALSE(parsed.error) << *parsed.error;
    const std::size_t block_at = parsed.header_bytes + 12 + 3;  // cluster header and its Timestamp
    const Bytes prefix = hex(GetParam().block_prefix);
    EXPECT_EQ(to_hex(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(block_at),
                           stream.begin() + static_cast<std::ptrdiff_t>(block_at + prefix.size()))),
              to_hex(prefix));
    EXPECT_EQ(stream.size(), block_at + prefix.size() + GetParam().packet_bytes) << "nothing after the last block";
}

INSTANTIATE_TEST_SUITE_P(Payloads, SimpleBlockSize,
                         ::testing::Values(BlockSizeCase{119, "A3 FB 82 00 00 80"},
                                           BlockSizeCase{122, "A3 FE 82 00 00 80"},
                                           BlockSizeCase{123, "A3 40 7F 82 00 00 80"},
                                           BlockSizeCase{16'378, "A3 7F FE 82 00 00 80"},
                                           BlockSizeCase{16'379, "A3 20 3F FF 82 00 00 80"}),
                         [](const auto& info) { return std::to_string(info.param.packet_bytes); });

TEST(WebmWriterClusters, AudioOnlyStartsAClusterEveryFiveSeconds) {
    std::vector<records::EncodedPacket> packets;
    // Both ends are included, so this makes 601 packets. The first cluster takes 0 to 4,980, which
    // is 250 of them, and the packet at 5,000 opens the second.
    for (std::int64_t t = 0; t <= 12'000; t += 20) packets.push_back(packet(t));
    const auto parsed = parse_stream(audio_only_stream(packets));
    ASSERT_FALSE(parsed.error) << *parsed.error;
    EXPECT_EQ(parsed.clusters, (std::vector<std::int64_t>{0, 5'000, 10'000}));
    ASSERT_EQ(parsed.blocks.size(), packets.size());
    int in_first = 0;
    for (const auto& b : parsed.blocks) {
        EXPECT_EQ(b.track, 2);
        EXPECT_TRUE(b.key);
        if (b.cluster == 0) ++in_first;
    }
    EXPECT_EQ(in_first, 250);
    EXPECT_EQ(parsed.blocks[249].relative, 4'980);
    EXPECT_EQ(parsed.blocks[250].relative, 0);
}

TEST(WebmWriterClusters, AudioOnlyGapOpensClusterAtTheNextPacket) {
    const auto parsed = parse_stream(audio_only_stream({packet(0), packet(20), packet(7'000), packet(7'020)}));
    ASSERT_FALSE(parsed.error) << *parsed.error;
    // The new cluster takes the time of the packet that opens it, not the 5,000 mark that passed
    // in the gap.
    EXPECT_EQ(parsed.clusters, (std::vector<std::int64_t>{0, 7'000}));
}

// A packet earlier than the last block is kept but raised to that block's time: 60 and -5 both
// become 100, and 140 passes unchanged.
TEST(WebmWriterTimes, BlockTimesNeverGoBackwards) {
    const auto parsed = parse_stream(audio_only_stream({packet(100), packet(60), packet(-5), packet(140)}));
    ASSERT_FALSE(parsed.error) << *parsed.error;
    std::vector<std::int64_t> times;
    for (const auto& b : parsed.blocks) times.push_back(b.time());
    EXPECT_EQ(times, (std::vector<std::int64_t>{100, 100, 100, 140}));
}

// The delta frame at 0 and the audio at 0, 20 and 40 are all dropped. Output begins with the key
// frame at 50, which also gives the first cluster its time.
TEST(WebmWriterOrder, NothingBeforeTheFirstKeyFrameIsWritten) {
    AvFixture f;
    f.video(0, false);
    f.audio(0);
    f.audio(20);
    f.audio(40);
    f.video(50, true);
    f.audio(60);
    // Only the writer is used up here; the fixture's log still holds the bytes for the checks that
    // follow.
    ASSERT_TRUE(std::move(f.writer).finish());
    EXPECT_EQ(f.blocks(), (Blocks{{1, 50}, {2, 60}}));
    EXPECT_EQ(parse_stream(f.log->all()).clusters, (std::vector<std::int64_t>{50}));
}

// Audio is pushed first at both times, so the expected order can come only from the tie rule and
// not from arrival.
TEST(WebmWriterOrder, EqualTimestampsPutVideoFirst) {
    AvFixture f;
    f.audio(0);
    f.video(0, true);
    f.audio(40);
    f.video(40, false);
    ASSERT_TRUE(std::move(f.writer).finish());
    EXPECT_EQ(f.blocks(), (Blocks{{1, 0}, {2, 0}, {1, 40}, {2, 40}}));
}

TEST(WebmWriterOrder, OneStreamIsHeldBackUntilItSpansMoreThanOneSecond) {
    AvFixture f;
    f.video(0, true);
    f.audio(0);  // with the video at 0 queued, video goes first and opens the cluster
    for (std::int64_t t = 20; t <= 1'000; t += 20) f.audio(t);
    EXPECT_EQ(f.blocks(), (Blocks{{1, 0}})) << "audio 0..1000 spans exactly 1000 ms and waits";
    EXPECT_EQ(f.writer.scheduler().queued_audio(), 51u);

    // The queue now spans 0 to 1,020, over the limit, so audio 0 is released. That leaves 20 to
    // 1,020: again 51 packets and 1,000 ms.
    f.audio(1'020);
    EXPECT_EQ(f.blocks(), (Blocks{{1, 0}, {2, 0}}));
    EXPECT_EQ(f.writer.scheduler().queued_audio(), 51u) << "the span is back at 1000 ms";
    EXPECT_EQ(f.writer.scheduler().queued_video(), 0u);
}

TEST(WebmWriterOrder, FinishWritesWhatOneStreamStillHolds) {
    AvFixture f;
    f.video(0, true);
    f.video(50, false);
    f.video(100, false);
    EXPECT_EQ(f.blocks(), Blocks{}) << "video alone waits for audio";
    // No audio came, so only finish can release these frames; the span of 100 ms is far below the
    // limit.
    ASSERT_TRUE(std::move(f.writer).finish());
    EXPECT_EQ(f.blocks(), (Blocks{{1, 0}, {1, 50}, {1, 100}}));
}

// A block's relative time is a signed 16-bit number, at most 32,767. A packet 32,768 ms into the
// cluster does not fit, so it must open a new one even without a key frame.
TEST(WebmWriterClusters, ThirtyTwoSecondsWithoutKeyFrameOpenANewCluster) {
    struct Case {
        const char* name;
        bool audio_crosses;  // whether the packet that reaches 32,768 ms is audio
    };
    // Both tracks share the cluster, so either may be the one that crosses the limit.
    for (const Case c : {Case{"video", false}, Case{"audio", true}}) {
        SCOPED_TRACE(c.name);
        AvFixture f;
        f.video(0, true);
        for (std::int64_t t = 1'000; t <= 32'000; t += 1'000) f.video(t, false);
        if (c.audio_crosses) {
            // 32,767 is the last time that still fits the first cluster.
            f.audio(32'767);
            f.audio(32'768);
        } else {
            f.video(32'767, false);
            f.video(32'768, false);
        }
        f.video(33'000, false);
        ASSERT_TRUE(std::move(f.writer).finish());
        const auto parsed = parse_stream(f.log->all());
        ASSERT_FALSE(parsed.error) << *parsed.error;
        EXPECT_EQ(parsed.clusters, (std::vector<std::int64_t>{0, 32'768}));
        // The frame at 33,000 is measured from the new cluster: 33,000 - 32,768 = 232.
        EXPECT_EQ(parsed.blocks.back().relative, 232);
    }
}

TEST(WebmWriterWrites, EachBlockIsOneWriteAndAClusterOneMore) {
    AvFixture f;
    f.video(0, true);
    f.audio(0);
    f.audio(20);
    f.video(50, false);
    // A key frame opens a cluster even though only 100 ms have passed.
    f.video(100, true);
    ASSERT_TRUE(std::move(f.writer).finish());
    std::vector<std::size_t> sizes;
    for (std::size_t i = f.header_writes; i < f.log->writes.size(); ++i) sizes.push_back(f.log->writes[i].size());
    // cluster(15), video(3+2+4), audio, audio, video, cluster, video: packets are 3 bytes.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{15, 9, 9, 9, 9, 15, 9}));
    // Sixth write after the front: the second cluster's header and Timestamp together, with 64 hex
    // for 100.
    EXPECT_EQ(to_hex(f.log->writes[f.header_writes + 5]), "1F 43 B6 75 01 FF FF FF FF FF FF FF E7 81 64");
}

TEST(WebmWriterWrites, FileAndMemoryInstancesWriteTheSameBytes) {
    auto log = std::make_shared<SinkLog>();
    // Starts from a ready-made audio entry, while the memory writer below builds its own from the
    // same settings; the streams must still match.
    auto file = *WebmWriter<LoggingSink>::start(LoggingSink(log), audio_entry(opus_312), false);
    auto memory = WebmWriter<Bytes>::audio_only({}, opus_312);
    // The range takes in a negative start and the cluster change at 5,000.
    for (std::int64_t t = -20; t < 6'000; t += 20) {
        // Adding 40 keeps the value positive before the cast. Sizes run from 0 to 280, so there
        // are empty packets and blocks with one-byte and two-byte sizes.
        file.push_audio(packet(t, true, static_cast<std::size_t>(t + 40) % 300));
        memory.push_audio(packet(t, true, static_cast<std::size_t>(t + 40) % 300));
        ASSERT_TRUE(file.drain(false));
        ASSERT_TRUE(memory.drain(false));
    }
    ASSERT_TRUE(std::move(file).finish());
    EXPECT_EQ(log->all(), *std::move(memory).finish());
}

TEST(WebmWriterFailures, StartFailureDropsTheSink) {
    // The front is four writes, so each of them fails once.
    for (int failing_call = 0; failing_call < 4; ++failing_call) {
        SCOPED_TRACE(failing_call);
        auto log = std::make_shared<SinkLog>();
        log->fail_from_call = failing_call;
        auto writer = WebmWriter<LoggingSink>::create(LoggingSink(log), 320, 240, opus_312);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().message, "no space left on device");
        // The failed result is still in scope here, so the sink must already be gone and not be
        // kept inside it.
        EXPECT_TRUE(log->destroyed) << "the file is closed";
        // The failing call logs its half piece, so a failure at call 2 leaves three entries.
        EXPECT_EQ(log->writes.size(), static_cast<std::size_t>(failing_call + 1)) << "nothing after the failed piece";
    }
}

TEST(WebmWriterFailures, DrainAnswersTheSinkErrorAndKeepsWhatWasWritten) {
    auto log = std::make_shared<SinkLog>();
    auto writer = *WebmWriter<LoggingSink>::start(LoggingSink(log), audio_entry(opus_312), false);
    writer.push_audio(packet(0));
    ASSERT_TRUE(writer.drain(false));
    const Bytes before = log->all();

    // Makes the very next write the first to fail. The packet at 20 belongs to the open cluster,
    // so that write is its block: 46 bytes, of which 23 arrive.
    log->fail_from_call = static_cast<int>(log->writes.size());
    writer.push_audio(packet(20, true, 40));
    const auto drained = writer.drain(false);
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message, "no space left on device");
    const Bytes after = log->all();
    ASSERT_GT(after.size(), before.size()) << "the partial block stays";
    EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
    // The packet had left the queue before the write failed, so a later drain would not send it
    // again.
    EXPECT_EQ(writer.scheduler().queued_audio(), 0u) << "the packet being written is lost";
}

// Random interleavings of two growing streams: after every drain at most one stream waits, spanning
// at most one second; block times never decrease; and the result always reads back.
TEST(WebmWriterProperties, RandomInterleavingsKeepTheBufferingBound) {
    // A fixed seed repeats the same rounds on each run with one standard library; the
    // distributions may differ between libraries.
    std::mt19937 random(20240611);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        AvFixture f;
        // Either stream may start first, and below zero.
        std::int64_t video_t = std::uniform_int_distribution<int>(-100, 100)(random);
        std::int64_t audio_t = std::uniform_int_distribution<int>(-100, 100)(random);
        std::size_t pushed = 0;
        // What each stream has been given so far; a stream's queue always holds its newest packets.
        std::vector<std::int64_t> video_times, audio_times;
        auto waiting_span = [](const std::vector<std::int64_t>& times, std::size_t queued) -> std::int64_t {
            // Must come first: a stream that has had no packets has no last element to read.
            if (queued == 0) return 0;
            // The oldest waiting packet sits that many places from the end: with times 0, 20, 40
            // and two queued, the span is 40 - 20.
            return times.back() - times[times.size() - queued];
        };
        for (int step = 0; step < 400; ++step) {
            if (std::bernoulli_distribution(0.4)(random)) {
                // A step of 0 is possible, so repeated timestamps are covered too.
                video_t += std::uniform_int_distribution<int>(0, 300)(random);
                video_times.push_back(video_t);
                f.video(video_t, std::bernoulli_distribution(0.1)(random));
            } else {
                audio_t += std::uniform_int_distribution<int>(0, 60)(random);
                audio_times.push_back(audio_t);
                f.audio(audio_t);
            }
            ++pushed;
            const auto& s = f.writer.scheduler();
            // While both queues hold packets the next block can be chosen, so drain must go on
            // until one is empty.
            ASSERT_TRUE(s.queued_audio() == 0 || s.queued_video() == 0);
            ASSERT_LE(waiting_span(video_times, s.queued_video()), BlockScheduler::hold_back_span) << "step " << step;
            ASSERT_LE(waiting_span(audio_times, s.queued_audio()), BlockScheduler::hold_back_span) << "step " << step;
        }
        ASSERT_TRUE(std::move(f.writer).finish());
        const auto parsed = parse_stream(f.log->all());
        ASSERT_FALSE(parsed.error) << *parsed.error;
        // Fewer blocks than pushes is allowed, since packets ahead of the first key frame are
        // dropped.
        ASSERT_LE(parsed.blocks.size(), pushed);
        for (std::size_t i = 1; i < parsed.blocks.size(); ++i) {
            ASSERT_LE(parsed.blocks[i - 1].time(), parsed.blocks[i].time());
            ASSERT_GE(parsed.blocks[i].relative, 0);
        }
        // A round in which no key frame was drawn writes no blocks at all.
        if (!parsed.blocks.empty()) {
            EXPECT_EQ(parsed.blocks.front().track, 1);
            EXPECT_TRUE(parsed.blocks.front().key) << "every video stream starts at a key frame";
        }
    }
}

}  // namespace
}  // namespace tandrel::webm::writer
