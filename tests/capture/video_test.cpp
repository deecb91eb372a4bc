/*
 * Tests capture against a simulated host on virtual time: choosing sizes, mapping errors, turning
 * sample buffers into frames and audio blocks, and starting, following and stopping a whole
 * capture. The parts are tried alone first, then together. Buffers go through Output to a
 * RecordingSink, failures pass through the shared Reporter, and the Supervisor moves a running
 * stream to another window or microphone. The fixtures end by checking that no platform object is
 * still alive, so a test has to release what it holds before TearDown.
 */
#include "capture/capture_handle.hpp"
#include "capture/fit_size.hpp"
#include "capture/map_error.hpp"
#include "capture/recording_sink.hpp"
#include "capture/stream_delegate.hpp"
#include "capture/stream_output.hpp"
#include "capture/supervisor.hpp"
#include "capture/video_capture.hpp"
#include "capture/windows.hpp"
#include "diagnostics/capture.hpp"
#include "platform/live_objects.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/media_objects.hpp"
#include "platform/sim/painter.hpp"
#include "runtime/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tandrel::capture {
namespace {

namespace sim = ::tandrel::platform::sim;
namespace cm = ::tandrel::platform::core_media;
namespace cv = ::tandrel::platform::core_video;
using records::AudioSource;
using sim::Operation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The scale is the smaller of 1920 / w and 1080 / h, and sizes that already fit are not enlarged,
// so 1512x982 stays. For 3024x1964 it is 1080 / 1964 = 0.5499, which gives a width of 1662.9, cut
// to the even 1662. Sides are rounded down, so 801x601 becomes 800x600. A NaN side becomes the
// minimum of 2 and leaves the other side as it is.
TEST(FitSize, ScalesDownIntoFullHdWithEvenSidesOfAtLeastTwo) {
    struct Case {
        double w, h;
        StreamSize expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& c : std::vector<Case>{{2560, 1440, {1920, 1080}},
                                           {3024, 1964, {1662, 1080}},
                                           {1920, 1200, {1728, 1080}},
                                           {5120, 1440, {1920, 540}},
                                           {1512, 982, {1512, 982}},
                                           {801, 601, {800, 600}},
                                           {1000, 3, {1000, 2}},
                                           {3, 3, {2, 2}},
                                           {nan, 1000, {2, 1000}}}) {
        EXPECT_EQ(fit_size(c.w, c.h), c.expected) << c.w << " x " << c.h;
    }
}

TEST(MapError, EveryFormOfARefusedPermissionIsNotAuthorized) {
    using Kind = sck::Error::Kind;
    struct Case {
        sck::Error error;
        CaptureError expected;
    };
    // A refusal is recognised in three ways: by its kind, by code -3801 in the stream error
    // domain, or by words in the text. The same code in another domain is not enough, as the third
    // case shows. Words match in any letter case, yet an error passed on as other keeps its text
    // unchanged, as with Timed Out.
    const std::vector<Case> cases{
        {{Kind::permission_denied, "binding", 7, "whatever"}, CaptureError::not_authorized()},
        {{Kind::system, sck::stream_error_domain, -3801, "no words"}, CaptureError::not_authorized()},
        {{Kind::system, "elsewhere", -3801, "code elsewhere"}, CaptureError::other("code elsewhere")},
        {{Kind::system, "x", 1, "failed (-3801)"}, CaptureError::not_authorized()},
        {{Kind::system, "x", 1, "The user DECLINED TCCs"}, CaptureError::not_authorized()},
        {{Kind::system, "x", 1, "Not Authorized to capture"}, CaptureError::not_authorized()},
        {{Kind::system, "x", 1, "The operation Timed Out"}, CaptureError::other("The operation Timed Out")},
    };
    for (const auto& c : cases) EXPECT_EQ(map_error(c.error), c.expected) << c.error.text;
}

// Hands single buffers to one stream output, as ScreenCaptureKit would.
class OutputTest : public ::testing::Test {
protected:
    // The fixture's members still exist here, so this passes only if none of them holds a platform
    // object; the sample buffers are locals of the test and are gone by now.
    void TearDown() override { EXPECT_THAT(::tandrel::platform::live_objects(), IsEmpty()); }

    void deliver(const sim::SampleBuffer& buffer, sck::OutputType type) {
        // Each delivery gets a new Output, so whatever must last between buffers, the one-failure
        // limit and the resamplers, has to sit in the shared reporter and table. Frames of a size
        // other than 1920x1080 are skipped.
        Output output(reporter, resamplers, 1920, 1080);
        output.did_output_sample_buffer(buffer.get(), type);
    }

    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
    // Built from sink, so sink has to be declared first. Tests that need a clean start assign a
    // Reporter with a new sink here, and deliver() picks it up on its next call.
    std::shared_ptr<Reporter> reporter = std::make_shared<Reporter>(sink);
    std::shared_ptr<ResamplerTable> resamplers = std::make_shared<ResamplerTable>();
};

TEST_F(OutputTest, UnusableFramesAreSkippedWithoutAMessageAndUsableOnesConverted) {
    struct Case {
        const char* name;
        sim::VideoSample spec;
        bool used;
    };
    // Starts from a usable frame and changes one property, so a skipped case is due to that change
    // alone.
    auto with = [](auto change) {
        sim::VideoSample spec;
        spec.presentation = sim::nanoseconds_time(1'234'567'890);
        spec.marks = {41, 7};
        change(spec);
        return spec;
    };
    // A missing status, or no attachments at all, counts as a usable frame; a status that is
    // present must be complete or started, so the unknown 99 is skipped.
    const std::vector<Case> cases{
        {"complete", with([](auto&) {}), true},
        {"started", with([](auto& s) { s.status = sck::frame_status::started; }), true},
        {"no status attachment", with([](auto& s) { s.status.reset(); }), true},
        {"no attachments at all", with([](auto& s) { s.attachments = false; }), true},
        {"idle", with([](auto& s) { s.status = sck::frame_status::idle; }), false},
        {"blank", with([](auto& s) { s.status = sck::frame_status::blank; }), false},
        {"suspended", with([](auto& s) { s.status = sck::frame_status::suspended; }), false},
        {"stopped", with([](auto& s) { s.status = sck::frame_status::stopped; }), false},
        {"unknown status", with([](auto& s) { s.status = 99; }), false},
        {"no pixel buffer", with([](auto& s) { s.pixel_buffer = false; }), false},
        {"another size", with([](auto& s) { s.width = 1280, s.height = 720; }), false},
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<testing::RecordingSink>();
        reporter = std::make_shared<Reporter>(fresh);
        deliver(sim::make_video_sample(c.spec), sck::OutputType::screen);
        EXPECT_THAT(fresh->failures(), IsEmpty()) << c.name;
        const auto frames = fresh->frames();
        ASSERT_EQ(frames.size(), c.used ? 1u : 0u) << c.name;
        if (!c.used) continue;
        // Times arrive in nanoseconds and leave in whole milliseconds, cut and not rounded:
        // 1,234,567,890 ns is 1234.
        EXPECT_EQ(frames[0].pts, 1234) << c.name;
        EXPECT_EQ(frames[0].frame.width, 1920u);
        EXPECT_EQ(frames[0].frame.u.size(), 960u * 540u);
        // The picture survives the stride-skipping conversion bit for bit.
        EXPECT_EQ(sim::read_marks(frames[0].frame.y, 1920, 1080, 1920), (sim::FrameMarks{41, 7})) << c.name;
    }
}

TEST_F(OutputTest, AFrameTheSinkDoesNotWantCostsNothingMore) {
    auto sink_without_video = std::make_shared<testing::RecordingSink>(false);
    reporter = std::make_shared<Reporter>(sink_without_video);
    sim::VideoSample spec;
    spec.pixel_format = cv::pixel_format::bgra;  // would fail if looked at
    deliver(sim::make_video_sample(spec), sck::OutputType::screen);
    // The sink is asked before the buffer is examined, so the BGRA format, which fails the capture
    // in the next test, goes unnoticed.
    EXPECT_EQ(sink_without_video->video_questions(), 1);
    EXPECT_THAT(sink_without_video->failures(), IsEmpty());
    EXPECT_THAT(sink_without_video->frames(), IsEmpty());
}

TEST_F(OutputTest, WrongBuffersFailTheCaptureOnceWithTheirText) {
    struct Case {
        const char* name;
        sim::SampleBuffer buffer;
        sck::OutputType type;
        std::string text;
    };
    auto video = [](auto change) {
        sim::VideoSample spec;
        change(spec);
        return sim::make_video_sample(spec);
    };
    // Two kinds of unusable time end in the same text: a CMTime without its valid flag, and one
    // that is flagged valid but whose 2^63 - 1 seconds overflow 64 bits once turned into
    // milliseconds. Where a call was refused, the text carries its status, as in -6660 and -12737.
    const std::vector<Case> cases{
        {"BGRA", video([](auto& s) { s.pixel_format = cv::pixel_format::bgra; }), sck::OutputType::screen,
         "unexpected pixel format 0x42475241"},
        {"no time", video([](auto& s) { s.presentation = cm::CMTime{}; }), sck::OutputType::screen,
         "sample has no presentation time"},
        {"time beyond 64 bits",
         video([](auto& s) { s.presentation = cm::CMTime{std::numeric_limits<std::int64_t>::max(), 1, 1, 0}; }),
         sck::OutputType::screen, "sample has no presentation time"},
        {"lock refused", video([](auto& s) { s.lock_status = -6660; }), sck::OutputType::screen,
         "pixel buffer lock failed with -6660"},
        {"no planes", video([](auto& s) { s.planes = false; }), sck::OutputType::screen,
         "pixel buffer has no NV12 planes"},
        {"audio without time", sim::make_audio_sample({cm::CMTime{5, 0, 0, 0}, {}, {}}), sck::OutputType::audio,
         "sample has no presentation time"},
        {"audio list refused", sim::make_audio_sample({sim::nanoseconds_time(0), {}, {}, -12737}),
         sck::OutputType::microphone, "audio buffer list failed with -12737"},
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<testing::RecordingSink>();
        reporter = std::make_shared<Reporter>(fresh);
        deliver(c.buffer, c.type);
        deliver(c.buffer, c.type);
        EXPECT_THAT(fresh->failures(), ElementsAre(c.text)) << c.name;
        EXPECT_THAT(fresh->frames(), IsEmpty()) << c.name;
        // The buffers in cases are still alive, so only the locks are counted; a path that fails
        // after locking has to unlock.
        EXPECT_EQ(::tandrel::platform::live_objects().count("pixel buffer lock"), 0u) << c.name;
    }
}

TEST_F(OutputTest, AudioBecomesStereoAt48kHzWhateverItsLayout) {
    const std::vector<float> left{0.5f, -0.25f, 0.125f, 1.0f};
    const std::vector<float> right{0.1f, 0.2f, 0.3f, 0.4f};
    std::vector<float> interleaved;
    // The third channel is a constant 9.0, which would stand out if it were mixed in or taken for
    // left or right.
    for (std::size_t i = 0; i < left.size(); ++i) interleaved.insert(interleaved.end(), {left[i], right[i], 9.0f});
    struct Case {
        const char* name;
        sim::AudioSample sample;
        std::vector<float> expected;
    };
    // One nanosecond short of 2001 ms, so rounding instead of cutting would show.
    const auto pts = sim::nanoseconds_time(2'000'999'999);
    // The layouts differ, but the result is left and right pairs each time. Mono goes to both
    // sides, the 16-bit values -32768 and 16384 become -1.0 and 0.5, samples without a format
    // description are read as floats, and 48000.3 Hz is close enough to 48000 to pass as it is.
    const std::vector<Case> cases{
        {"planar float", {pts, sim::pcm_format(48'000, 2, 32, true, false), {{sim::float_bytes(left), 1}, {sim::float_bytes(right), 1}}},
         {0.5f, 0.1f, -0.25f, 0.2f, 0.125f, 0.3f, 1.0f, 0.4f}},
        {"three interleaved channels", {pts, sim::pcm_format(48'000, 3, 32, true, true), {{sim::float_bytes(interleaved), 3}}},
         {0.5f, 0.1f, -0.25f, 0.2f, 0.125f, 0.3f, 1.0f, 0.4f}},
        {"mono 16-bit", {pts, sim::pcm_format(48'000, 1, 16, false, true), {{sim::int16_bytes({-32768, 16384}), 1}}},
         {-1.0f, -1.0f, 0.5f, 0.5f}},
        {"no format description counts as float", {pts, std::nullopt, {{sim::float_bytes({0.25f}), 1}}},
         {0.25f, 0.25f}},
        {"rate 48000.3 is not resampled", {pts, sim::pcm_format(48'000.3, 1, 32, true, true), {{sim::float_bytes({0.75f}), 1}}},
         {0.75f, 0.75f}},
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<testing::RecordingSink>();
        reporter = std::make_shared<Reporter>(fresh);
        deliver(sim::make_audio_sample(c.sample), sck::OutputType::audio);
        const auto blocks = fresh->blocks();
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        EXPECT_EQ(blocks[0].source, records::AudioSource::App);
        EXPECT_EQ(blocks[0].pts, 2000) << c.name;
        EXPECT_EQ(blocks[0].samples, c.expected) << c.name;
    }
    // The table is shared by the cases above, so 0 means that none of them went through a
    // resampler.
    EXPECT_EQ(resamplers->size(), 0u);

    // Empty results are dropped: a planar pair of which one buffer has no data, and no buffers at all.
    auto fresh = std::make_shared<testing::RecordingSink>();
    reporter = std::make_shared<Reporter>(fresh);
    // A buffer without data makes the shorter length of the pair 0, so there is nothing to
    // deliver.
    cm::SampleBufferObject::AudioData missing;
    missing.null_data = true;
    deliver(sim::make_audio_sample({pts, sim::pcm_format(48'000, 2, 32, true, false), {{sim::float_bytes(left), 1}, missing}}),
            sck::OutputType::audio);
    deliver(sim::make_audio_sample({pts, sim::pcm_format(48'000, 2, 32, true, false), {}}), sck::OutputType::audio);
    EXPECT_THAT(fresh->blocks(), IsEmpty());
    EXPECT_THAT(fresh->failures(), IsEmpty());
}

TEST_F(OutputTest, A44kHzMicrophoneIsAnnouncedOnceAndResampledWithOneResampler) {
    std::vector<float> frames(441 * 2, 0.5f);
    diagnostics::Capture captured;
    for (int i = 0; i < 3; ++i) {
        deliver(sim::make_audio_sample({sim::nanoseconds_time(i * 10'000'000), sim::pcm_format(44'100, 2, 32, true, true),
                                        {{sim::float_bytes(frames), 2}}}),
                sck::OutputType::microphone);
    }
    const auto printed = captured.text();
    EXPECT_EQ(printed, "capture: Mic audio arrives at 44100 Hz (F32), resampling to 48000 Hz\n");
    const auto blocks = sink->blocks();
    ASSERT_EQ(blocks.size(), 3u);
    // The first 441 frames yield 479 outputs, since the output at 440.08125 needs frame 441 from
    // the next buffer; from then on 441 frames yield 480. A resampler made anew for each buffer
    // would give 479 again.
    EXPECT_EQ(blocks[0].samples.size(), 479u * 2);
    EXPECT_EQ(blocks[1].samples.size(), 480u * 2);
    EXPECT_EQ(blocks[1].pts, 10);  // the buffer's own time, also after resampling
    EXPECT_EQ(resamplers->size(), 1u);
}

TEST(StreamDelegate, AStopWithAnErrorReachesTheSinkOnceWithTheStopsText) {
    struct Case {
        std::optional<std::string> stop_text;
        bool stopped_first;
        std::vector<std::string> expected;
    };
    for (const auto& c : std::vector<Case>{{"display went to sleep", false, {"display went to sleep"}},
                                           {std::nullopt, false, {"the capture stream stopped"}},
                                           {"our own stop", true, {}}}) {
        auto sink = std::make_shared<testing::RecordingSink>();
        auto reporter = std::make_shared<Reporter>(sink);
        if (c.stopped_first) reporter->stop();
        StreamDelegate delegate(reporter);
        // did_stop() comes first and its text wins; did_fail() for the same stop finds the
        // Reporter used up. A stop without text gets a fixed one, and once the Reporter is stopped
        // neither call is heard.
        delegate.did_stop(c.stop_text);
        delegate.did_fail(sck::Error{sck::Error::Kind::system, sck::stream_error_domain, -3821, "the error's text"});
        EXPECT_EQ(sink->failures(), c.expected);
    }
}

// A host with a call application, two of its windows and a microphone, on virtual time.
class VideoCaptureTest : public ::testing::Test {
protected:
    // Window 41 is the one a capture picks at first and 42 the one left to follow when it closes;
    // 43 belongs to this program. The two microphones differ in name and rate so that a switch can
    // be seen.
    VideoCaptureTest() {
        host->set_screen({.granted = true});
        host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
        host->open_window({.window_id = 41, .owner_pid = 700, .title = "Zoom Meeting", .width = 2560, .height = 1440});
        host->open_window({.window_id = 42, .owner_pid = 700, .title = "Zoom", .width = 1280, .height = 720});
        host->open_window({.window_id = 43, .owner_pid = host->own_pid(), .title = "Tandrel", .width = 800, .height = 600});
        host->add_device({.uid = "BuiltInMic", .name = "Microphone", .input_streams = {sim::float_stereo_format(48'000, 1)}});
        host->add_device({.uid = "Headset", .name = "Headset", .input_streams = {sim::float_stereo_format(44'100, 1)}});
        host->set_default_input("BuiltInMic");
    }
    void TearDown() override {
        // Goes first so that objects the simulated host holds are not counted as leaks.
        host_.reset();
        EXPECT_THAT(::tandrel::platform::live_objects(), IsEmpty());
    }
    sim::MediaHost& media() { return host->media(); }
    sim::MediaHost::StreamRecord only_stream() {
        auto streams = media().streams();
        // Not fatal, as a function that returns a value cannot use ASSERT; the empty record below
        // keeps the caller from reading the front of an empty list.
        EXPECT_EQ(streams.size(), 1u);
        return streams.empty() ? sim::MediaHost::StreamRecord{} : streams.front();
    }
    // Advances virtual time in 10 ms steps, delivering what falls due.
    void run_for(runtime::Duration span) {
        // Time moves 50 ms and only then is the host pumped, so that what fell due in that step is
        // delivered. A span that is no multiple of 50 ms is rounded up: 120 ms takes three steps.
        for (auto left = span; left > runtime::Duration::zero(); left -= 50ms) {
            clock->advance(50ms);
            media().pump();
        }
    }
    std::vector<std::string> operations() {
        std::vector<std::string> names;
        for (const auto& call : host->calls()) {
            // Relies on the order of the enumeration: only operations from sc_shareable_content on
            // are kept.
            if (call.operation >= Operation::sc_shareable_content) names.emplace_back(sim::operation_name(call.operation));
        }
        return names;
    }

    // These members depend on their order: the clock is made first, passed to clock_scope, and
    // then handed to the host. Destruction runs the other way, so the host goes before the clock
    // it was given.
    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    runtime::ClockScope clock_scope{clock};
    std::optional<sim::ScopedHost> host_{std::in_place, clock};
    sim::Host& host_ref = **host_;
    // A pointer, so that a test that puts a new host into host_ can redirect it.
    sim::Host* host = &host_ref;
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
};

TEST_F(VideoCaptureTest, AWindowCaptureRecordsItsConfigurationAndOutputsInOrder) {
    auto started = start_window_capture("us.zoom.xos", sink);
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    auto& handle = std::get<CaptureHandle>(started);
    EXPECT_EQ(handle.window_id(), 41u);

    const auto stream = only_stream();
    EXPECT_EQ(stream.window_id, 41u);
    EXPECT_THAT(stream.outputs, ElementsAre(sck::OutputType::screen, sck::OutputType::audio, sck::OutputType::microphone));
    EXPECT_TRUE(stream.system_queue);
    const auto& s = stream.configuration;
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);
    EXPECT_TRUE(s.scales_to_fit);
    EXPECT_TRUE(s.preserves_aspect_ratio);
    EXPECT_EQ(s.pixel_format, cv::pixel_format::nv12_video_range);
    EXPECT_EQ(s.minimum_frame_interval.value, 1);
    // 1/20 s is one frame each 50 ms, which the frame count and the pts difference below rest on.
    EXPECT_EQ(s.minimum_frame_interval.timescale, 20);
    EXPECT_TRUE(s.captures_audio);
    EXPECT_TRUE(s.excludes_current_process_audio);
    EXPECT_TRUE(s.capture_microphone);
    EXPECT_EQ(s.sample_rate, 48'000);
    EXPECT_EQ(s.channel_count, 2);
    EXPECT_FALSE(s.microphone_capture_device_id.has_value());  // the system's default microphone
    EXPECT_TRUE(s.shows_cursor);
    EXPECT_EQ(s.queue_depth, 8);

    // One second gives 20 frames of window 41, numbered on, and 10 ms audio blocks of both sources.
    media().set_voice(700, sim::Voice::tone(440));
    run_for(1s);
    const auto frames = sink->frames();
    // 20 intervals of 50 ms fit into one second, and a frame at both ends makes 21.
    ASSERT_GE(frames.size(), 20u);
    ASSERT_LE(frames.size(), 21u);
    // The counter starts at 0 and rises by one, so a lost, doubled or reordered frame fails here.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto marks = sim::read_marks(frames[i].frame.y, 1920, 1080, 1920);
        ASSERT_TRUE(marks);
        EXPECT_EQ(marks->source, 41u);
        EXPECT_EQ(marks->counter, i);
    }
    EXPECT_EQ(frames[1].pts - frames[0].pts, 50);
    const auto app = sink->blocks_of(records::AudioSource::App);
    ASSERT_FALSE(app.empty());
    // 10 ms at 48 kHz is 480 frames, or 960 samples with two channels.
    EXPECT_EQ(app[0].samples.size(), 960u);
    EXPECT_NEAR(*std::max_element(app[0].samples.begin(), app[0].samples.end()), 0.25f, 0.01f);
    EXPECT_FALSE(sink->blocks_of(records::AudioSource::Mic).empty());
    EXPECT_THAT(sink->failures(), IsEmpty());
    std::move(handle).stop();
}

TEST_F(VideoCaptureTest, TheScreenCaptureRecordsTheDisplayAtTheOriginWithoutThisProgram) {
    struct Case {
        std::vector<sck::Display> displays;
        std::optional<std::uint32_t> recorded;
        StreamSize size;
    };
    // In the first case display 1 lies to the left at x = -2560, so display 2, at the origin, is
    // recorded although it is listed second. In the second case no display starts at the origin
    // and the first one listed is taken. The sizes are fitted as windows are: 3024x1964 becomes
    // 1662x1080.
    const std::vector<Case> cases{
        {{{1, {-2560, 0, 2560, 1440}, 2560, 1440}, {2, {0, 0, 3024, 1964}, 3024, 1964}}, 2, {1662, 1080}},
        {{{5, {100, 0, 1000, 3}, 1000, 3}, {6, {0, 50, 800, 600}, 800, 600}}, 5, {1000, 2}},
        {{}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        media().set_displays(c.displays);
        auto started = start_screen_capture(sink);
        if (!c.recorded) {
            ASSERT_TRUE(std::holds_alternative<CaptureError>(started));
            EXPECT_EQ(std::get<CaptureError>(started), CaptureError::other("there is no display to record"));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
        EXPECT_EQ(std::get<CaptureHandle>(started).window_id(), 0u);
        // Records of stopped streams stay in the list, so the last one is the stream just started.
        const auto stream = media().streams().back();
        EXPECT_EQ(stream.display_id, c.recorded);
        EXPECT_THAT(stream.excluded_pids, ElementsAre(host->own_pid()));
        EXPECT_EQ(stream.configuration.width, c.size.width);
        EXPECT_EQ(stream.configuration.height, c.size.height);
        std::move(std::get<CaptureHandle>(started)).stop();
    }
}

TEST_F(VideoCaptureTest, StartsThatCannotRunAnswerTheirErrorAndLeaveNothingBehind) {
    using Kind = sck::Error::Kind;
    const sck::Error timeout{Kind::system, "NSCocoaErrorDomain", 3072, "The operation timed out"};
    struct Case {
        const char* name;
        // Runs after the loop has put a new host in place. The lambdas capture by reference and
        // read host when they run, so they reach that new host and not the one that stood when the
        // table was made.
        std::function<void()> arrange;
        std::string bundle_id;
        CaptureError expected;
    };
    // The cases follow the start from listing the content through the filter, the settings and the
    // stream to the start itself, and each breaks it at one point. The call must return that
    // point's error and undo what was done before it.
    const std::vector<Case> cases{
        {"declined (-3801)", [&] { host->set_screen({.granted = false}); }, "us.zoom.xos", CaptureError::not_authorized()},
        {"the binding's refusal",
         [&] {
             host->set_screen({.granted = false});
             media().set_refusal(sim::MediaHost::Refusal::permission_denied);
         },
         "us.zoom.xos", CaptureError::not_authorized()},
        {"a refusal in words",
         [&] {
             host->set_screen({.granted = false});
             media().set_refusal(sim::MediaHost::Refusal::text, "Capture is NOT AUTHORIZED");
         },
         "us.zoom.xos", CaptureError::not_authorized()},
        {"content times out", [&] { media().fail_next(Operation::sc_shareable_content, timeout); }, "us.zoom.xos",
         CaptureError::other("The operation timed out")},
        {"only small, hidden or layered windows",
         [&] {
             // Each window opened below misses one condition: 50 is too narrow at 199, 51 too low
             // at 149, 52 is on layer 3 and 53 is not on screen.
             host->close_window(41);
             host->close_window(42);
             host->open_window({.window_id = 50, .owner_pid = 700, .title = "Zoom", .width = 199, .height = 1000});
             host->open_window({.window_id = 51, .owner_pid = 700, .title = "Zoom", .width = 1000, .height = 149});
             host->open_window({.window_id = 52, .owner_pid = 700, .title = "Zoom", .width = 900, .height = 900, .layer = 3});
             host->open_window({.window_id = 53, .owner_pid = 700, .title = "Zoom", .width = 900, .height = 900, .on_screen = false});
         },
         "us.zoom.xos", CaptureError::no_window()},
        {"an application without windows", [] {}, "com.hnc.Discord", CaptureError::no_window()},
        {"filter refused", [&] { media().fail_next(Operation::sc_content_filter, timeout); }, "us.zoom.xos",
         CaptureError::other("The operation timed out")},
        {"aspect ratio refused", [&] { media().fail_next(Operation::sc_set_preserves_aspect_ratio, {Kind::system, "x", 1, "unsupported setting"}); },
         "us.zoom.xos", CaptureError::other("unsupported setting")},
        {"microphone refused", [&] { media().fail_next(Operation::sc_set_capture_microphone, {Kind::system, "x", 1, "no microphone capture"}); },
         "us.zoom.xos", CaptureError::other("no microphone capture")},
        {"stream refused", [&] { media().fail_next(Operation::sc_stream_init, {Kind::system, "x", 2, "no stream"}); },
         "us.zoom.xos", CaptureError::other("no stream")},
        {"output refused", [&] { media().fail_next(Operation::sc_add_stream_output, {Kind::system, "x", 3, "no output"}); },
         "us.zoom.xos", CaptureError::other("no output")},
        {"start refused", [&] { media().fail_next(Operation::sc_start_capture, {Kind::system, "x", 4, "did not start"}); },
         "us.zoom.xos", CaptureError::other("did not start")},
    };
    for (const auto& c : cases) {
        {
            host_.reset();
            // A new host for each case, so a refusal or an armed failure cannot carry over into
            // the next one.
            host_.emplace(clock);
            host = &**host_;
            host->set_screen({.granted = true});
            host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
            host->open_window({.window_id = 41, .owner_pid = 700, .title = "Zoom Meeting", .width = 1280, .height = 720});
            host->open_window({.window_id = 42, .owner_pid = 700, .title = "Zoom", .width = 1280, .height = 720});
            c.arrange();
            auto started = start_window_capture(c.bundle_id, sink);
            ASSERT_TRUE(std::holds_alternative<CaptureError>(started)) << c.name;
            EXPECT_EQ(std::get<CaptureError>(started), c.expected) << c.name;
            // A stream may have been created before the failure, so its record can exist, but it
            // must be neither alive nor capturing.
            for (const auto& s : media().streams()) EXPECT_FALSE(s.alive || s.capturing) << c.name;
        }
        EXPECT_THAT(::tandrel::platform::live_objects(), IsEmpty()) << c.name;
    }
    // The sink served all the cases: a start that fails answers through its return value and not
    // through failed().
    EXPECT_THAT(sink->frames(), IsEmpty());
    EXPECT_THAT(sink->failures(), IsEmpty());
}

TEST_F(VideoCaptureTest, AStartWhoseSupervisorCannotRunStopsTheStreamItStarted) {
    // Takes the place of the thread start, which comes after the stream is running, so this
    // failure has to stop a stream that is already capturing.
    SupervisorSpawner refusing = [](std::function<void()>) -> Result<runtime::Thread<void>> {
        return fail("Resource temporarily unavailable");
    };
    auto started = start_window_capture("us.zoom.xos", sink, refusing);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(started));
    EXPECT_EQ(std::get<CaptureError>(started), CaptureError::other("Resource temporarily unavailable"));
    EXPECT_THAT(host->calls_of(Operation::sc_stop_capture), ::testing::SizeIs(1));
    const auto stream = only_stream();
    EXPECT_FALSE(stream.capturing);
    EXPECT_FALSE(stream.alive);
    run_for(200ms);
    EXPECT_THAT(sink->frames(), IsEmpty());
}

// The supervisor's tick on its own, without its thread.
class SupervisorTick : public VideoCaptureTest {
protected:
    // Takes the steps of a window start by hand, but gives the stream no outputs and no delegate,
    // so nothing reaches the sink by itself. The configuration stays as created, and the
    // microphone named is the fixture's default, so a first tick has nothing to change. The
    // fixture keeps shared pointers to the stream, reporter and configuration it passes on.
    Supervisor make() {
        auto listed = std::get<ListedWindows>(visible_windows());
        auto chosen = window_pick::pick_call_window(infos_of(listed), "us.zoom.xos");
        sck::Error error;
        auto filter = sck::ContentFilter::init_with_desktop_independent_window(*find_window(listed, chosen->window_id), &error);
        configuration = sck::StreamConfiguration::create();
        stream = sck::Stream::init_with_filter(filter, configuration, nullptr, &error);
        stream->start_capture(sck::CompletionBlock([](const sck::Error*) {}));
        reporter = std::make_shared<Reporter>(sink);
        return Supervisor(FollowedWindow{window_pick::CaptureState(*chosen), "us.zoom.xos"}, std::string("BuiltInMic"),
                          stream, reporter, configuration);
    }
    // This class's members are destroyed only after TearDown, so they must be dropped here, before
    // the base class counts the objects still alive.
    void TearDown() override {
        stream.reset();
        configuration.reset();
        reporter.reset();
        VideoCaptureTest::TearDown();
    }
    std::shared_ptr<sck::Stream> stream;
    std::shared_ptr<sck::StreamConfiguration> configuration;
    std::shared_ptr<Reporter> reporter;
};

TEST_F(SupervisorTick, FollowsAClosedCallWindowAndRetriesAFailedSwitch) {
    auto supervisor = make();
    supervisor.tick();
    EXPECT_THAT(host->calls_of(Operation::sc_update_content_filter), IsEmpty());

    host->close_window(41);
    // Fails the next filter update only, so the tick after that can succeed.
    media().fail_next(Operation::sc_update_content_filter, {sck::Error::Kind::system, "x", 9, "the window went away"});
    diagnostics::Capture captured;
    supervisor.tick();
    EXPECT_EQ(captured.text(), "capture: switching to window 42 failed: the window went away\n");
    // The followed window changes only after the stream has accepted the new one. With 41 still
    // recorded, the next tick finds the same closed window and tries again.
    EXPECT_EQ(supervisor.followed()->state.current().window_id, 41u);
    EXPECT_EQ(only_stream().window_id, 41u);

    supervisor.tick();
    EXPECT_EQ(supervisor.followed()->state.current().window_id, 42u);
    EXPECT_EQ(only_stream().window_id, 42u);
    // make() never sets a width, so 0 shows that the switch did not set one either.
    EXPECT_EQ(only_stream().configuration.width, 0u);  // the output size never changes
    supervisor.finish();
}

TEST_F(SupervisorTick, FollowsTheDefaultMicrophoneAndKeepsItWhenNoneCanBeRead) {
    auto supervisor = make();
    host->set_default_input("Headset");
    media().fail_next(Operation::sc_update_configuration, {sck::Error::Kind::system, "x", 9, "device busy"});
    diagnostics::Capture captured;
    supervisor.tick();
    EXPECT_EQ(captured.text(), "capture: switching the microphone failed: device busy\n");
    // As with the window, the old name is kept until the stream has taken the new one, which is
    // what makes the next tick retry.
    EXPECT_EQ(supervisor.microphone(), "BuiltInMic");

    supervisor.tick();
    EXPECT_EQ(supervisor.microphone(), "Headset");
    EXPECT_EQ(only_stream().configuration.microphone_capture_device_id, "Headset");

    host->set_default_input(std::nullopt);
    supervisor.tick();
    EXPECT_EQ(supervisor.microphone(), "Headset");
    // One refused update and one that worked; the tick without a default input asked for none.
    EXPECT_THAT(host->calls_of(Operation::sc_update_configuration), ::testing::SizeIs(2));
    supervisor.finish();
}

TEST_F(VideoCaptureTest, TheRunningCaptureFollowsTheCallAndStopsQuietly) {
    // Small windows keep the many frames cheap.
    host->resize_window(41, 320, 180);
    // Both windows must stay large enough to be picked: a height of 149 is rejected, 170 is not.
    host->resize_window(42, 300, 170);
    host->play(sim::Scenario{}.at(3s).close_window(41).at(3s).set_default_input("Headset"));
    auto started = start_window_capture("us.zoom.xos", sink);
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    auto handle = std::move(std::get<CaptureHandle>(started));
    run_for(5s);
    // The tick at 4 s saw the closed window; its thread may lag the virtual clock, so wait for its effect.
    ASSERT_TRUE(runtime::wait_until([&] {
        const auto s = only_stream();
        return s.window_id == 42u && s.configuration.microphone_capture_device_id == "Headset";
    }));
    // Frames of window 42 come only after the switch, so time must move on before the last frame
    // can show it.
    run_for(1s);
    // frames() returns a copy, so it needs a name here; a reference into the temporary would
    // dangle.
    const auto all_frames = sink->frames();
    const auto& last_frame = all_frames.back().frame;
    const auto last = sim::read_marks(last_frame.y, last_frame.width, last_frame.height, last_frame.width);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->source, 42u);

    // Leaves only the calls made by the stop, which must be a single one.
    host->clear_calls();
    std::move(handle).stop();
    EXPECT_THAT(operations(), ElementsAre("stopCaptureWithCompletionHandler:"));
    // The system reporting the stop we asked for reaches nobody.
    media().stop_streams_with_error("stopped", {sck::Error::Kind::system, "x", 1, "stopped"});
    EXPECT_THAT(sink->failures(), IsEmpty());
    EXPECT_FALSE(only_stream().alive);
}

TEST_F(VideoCaptureTest, AStreamTheSystemStopsWithAnErrorFailsTheRecordingOnce) {
    auto started = start_window_capture("us.zoom.xos", sink);
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    run_for(100ms);
    EXPECT_EQ(media().stop_streams_with_error("The display was disconnected",
                                              {sck::Error::Kind::system, sck::stream_error_domain, -3821, "stream error"}),
              1u);
    // Two texts were given, and the one that came with the stop wins over the error's own.
    EXPECT_THAT(sink->failures(), ElementsAre("The display was disconnected"));
    diagnostics::Capture captured;
    // The handle still asks the ended stream to stop; the refusal is printed as a diagnostic and
    // not returned.
    std::move(std::get<CaptureHandle>(started)).stop();
    EXPECT_EQ(captured.text(), "capture: stopping the stream failed: The stream is not running\n");
}

TEST_F(VideoCaptureTest, StoppingAHandleTwiceOrAfterItsThreadEndedDoesNothing) {
    auto started = start_window_capture("us.zoom.xos", sink);
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    auto& handle = std::get<CaptureHandle>(started);
    handle.shutdown();
    // Only the first call reaches the stream, so this one and the stop() after it find nothing
    // left to do.
    handle.shutdown();
    std::move(handle).stop();
    EXPECT_THAT(host->calls_of(Operation::sc_stop_capture), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace tandrel::capture
