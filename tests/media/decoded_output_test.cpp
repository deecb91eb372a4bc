// Real decoders judge what the encoders and the muxer write: ffmpeg and ffprobe must read every file
// (and every cut-off prefix of one) without complaint, mkvinfo must see the declared tracks, and the
// decoded audio and video must stay close to what went in.

#include "media/encode_helpers.hpp"
#include "media/media_files.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "webm/parsed_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace tandrel::media {
namespace {

using testing::on_path;
using testing::run_child;
using testing::ChildRun;
using testing::Bytes;

// Gives each test its own temporary directory and the helpers that run the external tools.
// GoogleTest builds a fresh fixture per test, so files saved by one test are not seen by another.
class Decoded : public ::testing::Test {
public:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. One missing tool skips all tests of
        // this fixture, including those that use just ffmpeg.
        for (const char* tool : {"ffmpeg", "ffprobe", "mkvinfo"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
    }

protected:
    std::filesystem::path save(const std::string& name, const Bytes& bytes) {
        const auto path = dir / name;
        testing::write_bytes(path, bytes);
        return path;
    }

    // Puts the shared options before the caller's, as ffmpeg expects global options first.
    // -nostdin keeps it from reading the test runner's input, and -y lets it overwrite an output
    // without asking.
    static ChildRun ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-y"});
        return run_child(args);
    }

    // Decoding the whole file with errors made fatal prints nothing at all.
    static void expect_decodes_cleanly(const std::filesystem::path& file) {
        // The null muxer decodes everything and discards the result. -xerror turns a decoding
        // error into a failing exit code, and -v error keeps mere warnings out of the output that
        // is compared with the empty string.
        const auto run = ffmpeg({"-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "");
    }

    static nlohmann::json probe(const std::filesystem::path& file) {
        const auto run = run_child({"ffprobe", "-v", "error", "-show_streams", "-of", "json", file.string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Parsing without exceptions yields a discarded value on bad output. The empty object
        // returned instead makes a lookup of "streams" give null with size 0, so the caller's size
        // assertion fails rather than an exception ending the test.
        auto parsed = nlohmann::json::parse(run.out, nullptr, false);
        return parsed.is_discarded() ? nlohmann::json::object() : parsed;
    }

    static const std::vector<records::I420Frame>& small_video() {
        // Built on first use and then shared by the tests of this process, which is why callers
        // get a const reference.
        static const auto frames = [] {
            std::vector<records::I420Frame> out;
            for (int i = 0; i < 40; ++i) out.push_back(testing::pattern_frame(320, 240, i));
            return out;
        }();
        return frames;
    }

    tandrel::testing::TempDir dir;
};

TEST_F(Decoded, VideoRecordingReadsWithoutErrorAndDeclaresItsTracks) {
    const auto file = save("av.webm", testing::video_file(small_video(), 20, testing::tone(96'000, 1'000, 0.4f)));
    expect_decodes_cleanly(file);

    const auto streams = probe(file)["streams"];
    // Fatal, because the lines below index both streams; the video track is expected first.
    ASSERT_EQ(streams.size(), 2u) << streams.dump();
    EXPECT_EQ(streams[0]["codec_name"], "vp8");
    EXPECT_EQ(streams[0]["width"], 320);
    EXPECT_EQ(streams[0]["height"], 240);
    EXPECT_EQ(streams[1]["codec_name"], "opus");
    EXPECT_EQ(streams[1]["sample_rate"], "48000");
    EXPECT_EQ(streams[1]["channels"], 2);

    const auto info = run_child({"mkvinfo", file.string()});
    ASSERT_EQ(info.exit_code, 0) << info.out << info.err;
    const auto& text = info.out;
    const auto video_at = text.find("Track number: 1");
    const auto audio_at = text.find("Track number: 2");
    ASSERT_NE(video_at, std::string::npos) << text;
    ASSERT_NE(audio_at, std::string::npos) << text;
    // Cuts the listing into one piece per track, so that a property found in the audio entry
    // cannot satisfy a check on the video entry. This relies on track 1 being listed before track
    // 2.
    const std::string video_entry = text.substr(video_at, audio_at - video_at);
    const std::string audio_entry = text.substr(audio_at);
    EXPECT_NE(video_entry.find("Codec ID: V_VP8"), std::string::npos) << text;
    EXPECT_NE(video_entry.find("Pixel width: 320"), std::string::npos) << text;
    EXPECT_NE(audio_entry.find("Codec ID: A_OPUS"), std::string::npos) << text;
    // The delay is the Opus pre-skip as a time: 312 samples / 48,000 = 6.5 ms.
    EXPECT_NE(audio_entry.find("Codec-inherent delay: 00:00:00.006500000"), std::string::npos) << text;
    EXPECT_NE(audio_entry.find("Seek pre-roll: 00:00:00.080000000"), std::string::npos) << text;
    // This belongs to the segment information rather than to a track, so the whole text is
    // searched.
    EXPECT_NE(text.find("Multiplexing application: Tandrel Desktop"), std::string::npos) << text;
}

TEST_F(Decoded, AudioRecordingReadsWithoutError) {
    const auto file = save("audio.webm", testing::audio_only_file(testing::tone(48'000 * 12, 1'000, 0.4f)));
    expect_decodes_cleanly(file);
    const auto streams = probe(file)["streams"];
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], "opus");

    const auto info = run_child({"mkvinfo", file.string()});
    // The audio track keeps number 2 even when it is alone in the file, and no track takes number
    // 1.
    EXPECT_NE(info.out.find("Track number: 2"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("Track number: 1"), std::string::npos) << info.out;
}

// What a crash leaves behind: any prefix that reaches into the first cluster is still a file that opens
// and decodes. (Before the first cluster's ID there is no media, and ffmpeg calls such a file premature.)
TEST_F(Decoded, AFileCutAnywhereAfterItsHeaderStillOpens) {
    const Bytes whole = testing::video_file(small_video(), 20, testing::tone(96'000, 1'000, 0.4f));
    // Offset at which the header ends and the first cluster begins; the cuts below are placed
    // relative to it.
    const std::size_t header = testing::parse_stream(whole).header_bytes;
    ASSERT_EQ(header, 205u) << "EBML header, Segment, Info and the Tracks of a 320x240 video and Opus";
    // The fixed seed gives the same cuts on each run with a given standard library, so a failure
    // can be repeated.
    std::mt19937 random(5);
    // A Cluster ID takes four bytes, so the shortest cut, at 205 + 4 = 209 bytes, keeps the ID and
    // nothing of the cluster's content.
    const std::size_t first_cluster = header + 4;
    // The fixed cuts are the two ends of the range and one just inside the first cluster; the
    // random ones fall anywhere from the ID to one byte short of the whole file.
    std::vector<std::size_t> cuts{first_cluster, header + 16, whole.size() - 1};
    for (int i = 0; i < 3; ++i)
        cuts.push_back(std::uniform_int_distribution<std::size_t>(first_cluster, whole.size() - 1)(random));

    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        const auto file = save("cut.webm", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        // Runs ffprobe directly instead of through probe(), which would also demand an empty error
        // output; for a cut file only the exit code counts.
        const auto run = run_child({"ffprobe", "-v", "error", "-show_streams", "-of", "json", file.string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The parse below throws on malformed output, so a failed run moves on to the next cut.
        if (run.exit_code != 0) continue;
        // Both tracks are declared in the header, so even the shortest cut must show two streams.
        EXPECT_EQ(nlohmann::json::parse(run.out)["streams"].size(), 2u);
    }
    // Half a file decodes as far as it goes, the cut block aside.
    const auto half = save("half.webm", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)));
    // Without -xerror, an error in the block that was cut does not stop the run, and the messages
    // are not compared.
    const auto decoded = ffmpeg({"-v", "error", "-i", half.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
}

double snr_db(const std::vector<float>& reference, const std::vector<float>& decoded, std::size_t from,
              std::size_t to, long lag) {
    // Compares reference[i] with decoded[i + lag] and returns the ratio of signal to error energy
    // in dB. The lag counts vector entries, not stereo frames, and may be negative; the caller
    // must keep i + lag within `decoded` for the whole range.
    double signal = 0, noise = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double r = reference[i];
        const double d = decoded[static_cast<std::size_t>(static_cast<long>(i) + lag)];
        signal += r * r;
        noise += (r - d) * (r - d);
    }
    // The floor on the noise keeps an exact match finite instead of dividing by zero.
    return 10 * std::log10(signal / std::max(noise, 1e-30));
}

TEST_F(Decoded, ToneLinesUpWithinOneSampleAndKeepsItsQuality) {
    // 100 ms of silence before the tone, so that a shift by whole periods cannot pass for alignment.
    std::vector<float> input(2 * 4'800, 0.0f);
    const auto tone = testing::tone(48'000, 1'000, 0.5f);
    input.insert(input.end(), tone.begin(), tone.end());
    const auto file = save("tone.webm", testing::audio_only_file(input));
    const auto run = ffmpeg({"-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "2", "-ar", "48000",
                             (dir / "tone.f32").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto decoded = testing::read_values<float>(dir / "tone.f32");
    // Also guards the range below. With 105,600 input values, more than 52,800 decoded ones put
    // `to` above 43,200, past `from` at 4,800, so the unsigned subtraction cannot wrap.
    ASSERT_GT(decoded.size(), input.size() / 2);

    // Leave out the start, where the codec settles, and the end, which the unflushed look-ahead cuts.
    const std::size_t from = 2 * 2'400, to = std::min(input.size(), decoded.size()) - 2 * 4'800;
    long best_lag = 0;
    double best = -1e9;
    // 60 frames each way is more than one period of the 1 kHz tone, which is 48 frames at 48 kHz.
    for (long lag = -60; lag <= 60; ++lag) {
        // The samples are interleaved, so a lag of one frame is two entries; an odd shift would
        // compare left with right. The largest shift, 120 entries, stays inside the margins left
        // at both ends.
        const double snr = snr_db(input, decoded, from, to, 2 * lag);
        if (snr > best) {
            best = snr;
            best_lag = lag;
        }
    }
    EXPECT_LE(std::abs(best_lag), 1) << "the pre-skip puts decoded sample k at input sample k";
    EXPECT_GE(best, 25.0);
}

double psnr(const Bytes& a, const Bytes& b) {
    double squared = 0;
    // `b` must be at least as long as `a`, which the caller asserts beforehand.
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        squared += d * d;
    }
    const double mse = squared / static_cast<double>(a.size());
    // The floor keeps identical pictures finite, at about 168 dB.
    return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-12));
}

TEST_F(Decoded, TestPatternAt720pKeepsItsPictureQuality) {
    constexpr std::uint32_t w = 1280, h = 720;
    constexpr int count = 10;
    const auto source = dir / "pattern.yuv";
    const auto made = ffmpeg({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=20", "-frames:v",
                              std::to_string(count), "-pix_fmt", "yuv420p", "-f", "rawvideo", source.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const Bytes raw = testing::read_bytes(source);
    // In 4:2:0 the two chroma planes add half the luma size: 1,280 * 720 * 3 / 2 = 1,382,400 bytes
    // a frame.
    const std::size_t frame_bytes = std::size_t{w} * h * 3 / 2;
    // Fatal, because the loop below slices `raw` by these sizes without further checks.
    ASSERT_EQ(raw.size(), frame_bytes * count);

    std::vector<records::I420Frame> frames;
    for (int i = 0; i < count; ++i) {
        const auto* at = raw.data() + i * frame_bytes;
        // Y takes the first 921,600 bytes, U the next 230,400 up to w * h * 5 / 4 = 1,152,000, and
        // V the rest.
        frames.push_back({Bytes(at, at + w * h), Bytes(at + w * h, at + w * h * 5 / 4),
                          Bytes(at + w * h * 5 / 4, at + frame_bytes), w, h});
    }
    const auto file = save("pattern.webm", testing::video_file(frames, 20, testing::tone(48'000, 440, 0.2f)));
    const auto decoded_path = dir / "decoded.yuv";
    // Passthrough stops ffmpeg from repeating or dropping frames to suit a rate, so decoded frame
    // k lines up with source frame k. The map leaves the audio track out.
    const auto run = ffmpeg({"-v", "error", "-i", file.string(), "-map", "0:v", "-fps_mode", "passthrough",
                             "-pix_fmt", "yuv420p", "-f", "rawvideo", decoded_path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Bytes decoded = testing::read_bytes(decoded_path);
    ASSERT_EQ(decoded.size(), raw.size()) << "every frame comes back";
    // One figure over the three planes of the ten frames together. 32 dB is a mean squared error
    // of about 41, or some 6.4 levels out of 255.
    EXPECT_GE(psnr(raw, decoded), 32.0);
}

}  // namespace
}  // namespace tandrel::media
