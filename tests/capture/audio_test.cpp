/*
 * Drives audio capture against a simulated host, from single IO callbacks up to whole recordings.
 * The callback tests hand hand-built buffers to io_proc and read what reaches a recording sink
 * through a reporter. The fixture tests start a capture of one application or of the whole system,
 * move a virtual clock while pumping media, and then compare the host's taps, aggregate devices,
 * IO procs and call log with what is expected. Work done by the capture's own thread is awaited
 * before it is checked. After each fixture test the host goes first, and then no platform object
 * may be left alive.
 */
#include "capture/audio_capture.hpp"
#include "capture/device_input.hpp"
#include "capture/microphone.hpp"
#include "capture/recording_sink.hpp"
#include "capture/timestamps.hpp"
#include "diagnostics/capture.hpp"
#include "platform/live_objects.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/media_objects.hpp"
#include "runtime/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tandrel::capture {
namespace {

namespace sim = ::tandrel::platform::sim;
namespace ca = ::tandrel::platform::core_audio;
namespace ns = ::tandrel::platform::ns;
using records::AudioSource;
using sim::Operation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// One IO cycle handed to the callback as CoreAudio would.
struct Cycle {
    // One entry of raw bytes per buffer, matched by index with `channels`, which must be at least
    // as long.
    std::vector<std::vector<std::uint8_t>> data;  // an empty entry with null set in `nulls`
    std::vector<std::uint32_t> channels;
    std::vector<bool> nulls{};
    std::uint32_t flags = ca::time_stamp_flag::host_time_valid | ca::time_stamp_flag::sample_time_valid;
    // 1,234,567,890,123 ns is 1,234,567.89 ms, so blocks of this cycle are expected at 1,234,567.
    std::uint64_t host_time = ca::AudioConvertNanosToHostTime(1'234'567'890'123);
};

// Runs one callback and answers the blocks it delivered. Each call gives the client a new reporter
// and sink, so blocks of earlier cycles do not show up, while the rest of the client, such as its
// resampler, carries over. The cycle is taken by value because the buffers point into its bytes
// until io_proc returns.
std::vector<testing::RecordingSink::Block> run_cycle(Client& client, Cycle cycle) {
    auto sink = std::make_shared<testing::RecordingSink>();
    client.reporter = std::make_shared<Reporter>(sink);
    std::vector<ca::AudioBuffer> buffers;
    for (std::size_t i = 0; i < cycle.data.size(); ++i) {
        // `nulls` may be shorter than `data`; buffers past its end are not null.
        const bool null = i < cycle.nulls.size() && cycle.nulls[i];
        // A null buffer still states its full byte size, so the callback has to look at the
        // pointer and not the size alone.
        buffers.push_back({cycle.channels[i], static_cast<std::uint32_t>(cycle.data[i].size()),
                           null ? nullptr : cycle.data[i].data()});
    }
    ca::AudioBufferList input{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
    ca::AudioTimeStamp time;
    time.flags = cycle.flags;
    time.host_time = cycle.host_time;
    EXPECT_EQ(io_proc(7, &time, &input, &time, nullptr, &time, &client), 0);
    return sink->blocks();
}

TEST(IoProc, KeepsItsOwnBuffersAndMakesStereo) {
    struct Case {
        const char* name;
        // How many buffers belong to the client, counted from the end of the list; with none
        // given, all of them are used.
        std::optional<std::size_t> expected_buffers;
        bool interleaved;
        SampleFormat format;
        Cycle cycle;
        std::vector<float> samples;
    };
    const auto a = sim::float_bytes({0.1f, 0.2f});
    const auto b = sim::float_bytes({0.3f, 0.4f});
    const auto c = sim::float_bytes({0.5f, 0.6f});
    // With one buffer expected out of three, only the last, `c`, is kept. A mono buffer of 0.1 and
    // 0.2 has each sample written to both sides. The planar pair is woven together as a0, b0, a1,
    // b1, giving 0.1, 0.3, 0.2, 0.4. For 16-bit input, 16384 / 32768 is 0.5. Where the first of
    // three planar buffers is null, the other two form the pair.
    const std::vector<Case> cases{
        {"the last of three", 1, true, SampleFormat::F32, {{a, b, c}, {2, 2, 2}}, {0.5f, 0.6f}},
        {"fewer than expected", 2, false, SampleFormat::F32, {{a}, {1}}, {0.1f, 0.1f, 0.2f, 0.2f}},
        {"mono", std::nullopt, true, SampleFormat::F32, {{a}, {1}}, {0.1f, 0.1f, 0.2f, 0.2f}},
        {"planar pair", std::nullopt, false, SampleFormat::F32, {{a, b}, {1, 1}}, {0.1f, 0.3f, 0.2f, 0.4f}},
        {"16-bit", std::nullopt, true, SampleFormat::I16, {{sim::int16_bytes({16384, -16384})}, {2}}, {0.5f, -0.5f}},
        {"a null buffer is dropped", std::nullopt, false, SampleFormat::F32, {{a, b, c}, {1, 1, 1}, {true}},
         {0.3f, 0.5f, 0.4f, 0.6f}},
        {"only a null buffer", std::nullopt, true, SampleFormat::F32, {{a}, {1}, {true}}, {}},
        {"no valid host time", std::nullopt, true, SampleFormat::F32, {{a}, {1}, {}, ca::time_stamp_flag::sample_time_valid}, {}},
    };
    for (const auto& c : cases) {
        Client client;
        client.expected_buffers = c.expected_buffers;
        client.interleaved = c.interleaved;
        client.format = c.format;
        client.source = records::AudioSource::App;
        const auto blocks = run_cycle(client, c.cycle);
        // No samples expected means no block at all, not a block that is empty.
        if (c.samples.empty()) {
            EXPECT_THAT(blocks, IsEmpty()) << c.name;
            continue;
        }
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        EXPECT_EQ(blocks[0].samples, c.samples) << c.name;
        EXPECT_EQ(blocks[0].source, records::AudioSource::App);
        EXPECT_EQ(blocks[0].pts, 1'234'567) << c.name;
    }
    // With every pointer null, the client included, the callback must still return 0.
    EXPECT_EQ(io_proc(7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(IoProc, AResamplerCarriesFromOneCycleToTheNext) {
    Client client;
    // 441 frames at 44,100 Hz last 10 ms, which is 480 frames at 48,000 Hz. The first cycle yields
    // 479 and the next, which goes on from the state left in the same client, the full 480.
    // Starting afresh each cycle would give 479 both times. The factor 2 is for stereo.
    client.resampler.emplace(44'100);
    std::vector<float> frames(441, 0.25f);
    EXPECT_EQ(run_cycle(client, {{sim::float_bytes(frames)}, {1}}).front().samples.size(), 479u * 2);
    EXPECT_EQ(run_cycle(client, {{sim::float_bytes(frames)}, {1}}).front().samples.size(), 480u * 2);
}

TEST(StreamFormat, ReadsTheFourFieldsThatMatter) {
    struct Case {
        ca::StreamDescription description;
        SampleFormat format;
        bool interleaved;
        double rate;
        std::uint32_t channels;
    };
    // Changes a copy, so the description passed in stays as it was.
    auto with = [](ca::StreamDescription d, auto change) {
        change(d);
        return d;
    };
    // The arguments are rate, channels, bits, float and interleaved. Integers of 16 and 32 bits
    // have formats of their own; 24-bit integers and 16-bit floats are read as F32. A rate of 0
    // becomes 48,000 and a channel count of 0 becomes 1.
    const std::vector<Case> cases{
        {sim::pcm_format(44'100, 2, 32, true, false), SampleFormat::F32, false, 44'100, 2},
        {sim::pcm_format(48'000, 1, 16, false, true), SampleFormat::I16, true, 48'000, 1},
        {sim::pcm_format(96'000, 4, 32, false, true), SampleFormat::I32, true, 96'000, 4},
        {sim::pcm_format(48'000, 2, 24, false, true), SampleFormat::F32, true, 48'000, 2},
        {with(sim::pcm_format(0, 0, 32, true, true), [](auto&) {}), SampleFormat::F32, true, 48'000, 1},
        {with(sim::pcm_format(48'000, 2, 16, true, true), [](auto&) {}), SampleFormat::F32, true, 48'000, 2},
    };
    for (const auto& c : cases) {
        const auto f = stream_format_of(c.description);
        EXPECT_EQ(f.format, c.format);
        EXPECT_EQ(f.interleaved, c.interleaved);
        EXPECT_EQ(f.rate, c.rate);
        EXPECT_EQ(f.channels, c.channels);
    }
}

// The simulated host of an audio recording: Zoom with two audio helpers, speakers with a microphone.
class AudioCaptureTest : public ::testing::Test {
protected:
    // Processes 701 to 703 are children of 700, and 510 belongs to this program through
    // `responsible` and not through a parent. 703 has no audio object yet, so that a test can let
    // it join a running capture.
    AudioCaptureTest() {
        host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
        host->add_process({.pid = 701, .parent = 700, .bundle_id = "us.zoom.CptHost", .application = false});
        host->add_process({.pid = 702, .parent = 700, .bundle_id = "us.zoom.ZoomHybridConf", .application = false});
        host->add_process({.pid = 703, .parent = 700, .application = false});
        host->add_process({.pid = 900, .bundle_id = "com.spotify.client"});
        host->add_process({.pid = 510, .responsible = host->own_pid(), .application = false});
        cpt = host->register_audio(702);
        conf = host->register_audio(701);
        host->register_audio(900);
        own = host->register_audio(host->own_pid());
        own_helper = host->register_audio(510);
        host->add_device({.uid = "Speakers", .name = "Speakers", .output = true});
        host->add_device({.uid = "BuiltInMic", .name = "Microphone", .input_streams = {sim::float_stereo_format(48'000, 1)}});
        host->add_device({.uid = "Headset", .name = "Headset", .input_streams = {sim::pcm_format(44'100, 1, 16, false, true)}});
        host->set_default_output("Speakers");
        host->set_default_input("BuiltInMic");
    }
    void TearDown() override {
        // The host has to be gone before the count, since objects it still holds would be reported
        // as alive. `host` must not be used after this.
        host_.reset();
        EXPECT_THAT(::tandrel::platform::live_objects(), IsEmpty());
    }
    sim::MediaHost& media() { return host->media(); }
    // On an error the failure is recorded with its text, and std::get then throws, so a test never
    // goes on without a handle.
    CaptureHandle start(std::optional<std::string> app) {
        auto started = capture::start_audio_capture(app, sink);
        if (auto* error = std::get_if<CaptureError>(&started)) ADD_FAILURE() << describe(*error);
        return std::move(std::get<CaptureHandle>(started));
    }
    std::vector<std::string> hardware_calls() {
        std::vector<std::string> names;
        for (const auto& call : host->calls()) {
            // Relies on the order of the enum: operations before create_process_tap, such as
            // property reads, are left out. The others keep the order in which they were made.
            if (call.operation >= Operation::create_process_tap) names.emplace_back(sim::operation_name(call.operation));
        }
        return names;
    }
    // Moves time in steps of 50 ms and pumps media after each, so 2 s is 40 steps. A span that is
    // no multiple of 50 ms is rounded up to the next step.
    void run_for(runtime::Duration span) {
        for (auto left = span; left > runtime::Duration::zero(); left -= 50ms) {
            clock->advance(50ms);
            media().pump();
        }
    }

    // Declared before the scope and the host because both are built from it; members are destroyed
    // in reverse, so the clock outlives them.
    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    runtime::ClockScope clock_scope{clock};
    std::optional<sim::ScopedHost> host_{std::in_place, clock};
    // Points into `host_` and is valid only until TearDown resets it.
    sim::Host* host = &**host_;
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
    ca::AudioObjectID cpt = 0, conf = 0, own = 0, own_helper = 0;
};

TEST_F(AudioCaptureTest, AStartBuildsTheTapTheDeviceAndBothInputsInOrder) {
    auto handle = start(std::string("us.zoom.xos"));
    EXPECT_EQ(handle.window_id(), 0u);
    // The aggregate device contains the tap and so comes after it. The first IO proc and start are
    // the tap's input, the second pair the microphone's.
    EXPECT_THAT(hardware_calls(), ElementsAre("AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice",
                                              "AudioDeviceCreateIOProcID", "AudioDeviceStart",
                                              "AudioDeviceCreateIOProcID", "AudioDeviceStart"));
    const auto taps = media().taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_FALSE(taps[0].exclusive);
    // The tap lists its processes in ascending order of object id, whichever was registered first.
    EXPECT_THAT(taps[0].processes, ElementsAre(std::min(cpt, conf), std::max(cpt, conf)));
    EXPECT_TRUE(taps[0].is_private);
    EXPECT_EQ(taps[0].name, "Tandrel");

    const auto aggregates = media().aggregates();
    ASSERT_EQ(aggregates.size(), 1u);
    const auto* entries = ns::as_dictionary(aggregates[0].description);
    ASSERT_NE(entries, nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *entries) keys.push_back(key);
    // ElementsAre compares order as well, so this pins the sequence of the keys and not only their
    // presence.
    EXPECT_THAT(keys, ElementsAre("uid", "name", "private", "stacked", "tapautostart", "subdevices", "taps", "master"));
    auto text = [&](const char* key) { return *ns::as_string(ns::lookup(aggregates[0].description, key)); };
    auto flag = [&](const char* key) { return *ns::as_number(ns::lookup(aggregates[0].description, key)); };
    EXPECT_EQ(text("uid").size(), 36u);
    EXPECT_EQ(text("name"), "Tandrel");
    EXPECT_EQ(flag("private"), (ns::Number{true, 1}));
    EXPECT_EQ(flag("stacked"), (ns::Number{true, 0}));
    EXPECT_EQ(flag("tapautostart"), (ns::Number{true, 1}));
    EXPECT_EQ(text("master"), "Speakers");
    const auto& subdevices = *ns::as_array(ns::lookup(aggregates[0].description, "subdevices"));
    ASSERT_EQ(subdevices.size(), 1u);
    EXPECT_EQ(*ns::as_string(ns::lookup(subdevices[0], "uid")), "Speakers");
    const auto& tap_entries = *ns::as_array(ns::lookup(aggregates[0].description, "taps"));
    ASSERT_EQ(tap_entries.size(), 1u);
    // The aggregate device finds its tap through this id, so it has to be the one of the tap just
    // made.
    EXPECT_EQ(*ns::as_string(ns::lookup(tap_entries[0], "uid")), taps[0].uuid);
    EXPECT_EQ(*ns::as_number(ns::lookup(tap_entries[0], "drift")), (ns::Number{true, 1}));

    const auto procs = media().io_procs();
    ASSERT_EQ(procs.size(), 2u);
    // IO procs are listed in the order they were created: the aggregate device first, then the
    // microphone.
    EXPECT_EQ(procs[0].device, aggregates[0].id);
    EXPECT_EQ(procs[1].device, *host->device_id("BuiltInMic"));
    std::move(handle).stop();
}

TEST_F(AudioCaptureTest, SystemAudioWithoutAnOutputDeviceLeavesOutOnlyThisProgram) {
    host->set_default_output(std::nullopt);
    auto handle = start(std::nullopt);
    const auto taps = media().taps();
    ASSERT_EQ(taps.size(), 1u);
    // An exclusive tap takes everything except the processes it lists, here this program and the
    // helper it is responsible for.
    EXPECT_TRUE(taps[0].exclusive);
    EXPECT_THAT(taps[0].processes, ElementsAre(std::min(own, own_helper), std::max(own, own_helper)));
    const auto aggregates = media().aggregates();
    const auto& description = aggregates[0].description;
    EXPECT_THAT(*ns::as_array(ns::lookup(description, "subdevices")), IsEmpty());
    // Without an output device the key is left out altogether and not set to an empty text.
    EXPECT_EQ(ns::lookup(description, "master"), nullptr);
    // An Audio capture never changes its tap, however long it runs.
    run_for(5s);
    // Once a thread waits on the virtual clock again, the pass set off by the time just run is
    // over, so the count below is not read too early.
    ASSERT_TRUE(runtime::wait_until([&] { return clock->waiting_threads() > 0; }));
    EXPECT_EQ(media().taps()[0].updates, 0u);
    std::move(handle).stop();
}

TEST_F(AudioCaptureTest, TheCallsAudioAndTheMicrophoneReachTheSinkAsStereo48kHz) {
    // Each source has a pitch and a level of its own, so a source that leaks into the wrong
    // recording changes the peaks checked below.
    media().set_voice(702, sim::Voice::tone(440, 0.5));
    media().set_voice(900, sim::Voice::tone(3000, 0.5));  // another application: not in the tap
    media().set_device_voice("BuiltInMic", sim::Voice::tone(1000, 0.25));
    // The output device has an input of its own, which the aggregate device lists first.
    host->add_device({.uid = "Speakers", .name = "Speakers", .input_streams = {sim::float_stereo_format(48'000, 1)}, .output = true});
    media().set_device_voice("Speakers", sim::Voice::tone(5000, 0.9));
    auto handle = start(std::string("us.zoom.xos"));
    run_for(1s);
    const auto app = sink->blocks_of(records::AudioSource::App);
    const auto mic = sink->blocks_of(records::AudioSource::Mic);
    // One second in blocks of 10 ms is 100 blocks; the bound leaves room for one at the edge.
    ASSERT_GE(app.size(), 99u);
    ASSERT_GE(mic.size(), 99u);
    // 480 frames of two channels. At 48,000 Hz that is 10 ms, which agrees with the step between
    // timestamps checked next.
    EXPECT_EQ(app[0].samples.size(), 960u);
    EXPECT_EQ(app[1].pts - app[0].pts, 10);
    // Samples alternate left and right, so starting at 0 or 1 and stepping by 2 stays on one side.
    auto peak = [](const std::vector<float>& s, std::size_t channel) {
        float p = 0;
        for (std::size_t i = channel; i < s.size(); i += 2) p = std::max(p, std::abs(s[i]));
        return p;
    };
    EXPECT_NEAR(peak(app[5].samples, 0), 0.5f, 0.01f);  // the call alone
    // The right side is expected at half the level of the left, so swapped sides or a mix down to
    // mono would be noticed.
    EXPECT_NEAR(peak(app[5].samples, 1), 0.25f, 0.01f);
    EXPECT_NEAR(peak(mic[5].samples, 0), 0.25f, 0.01f);
    EXPECT_EQ(peak(mic[5].samples, 0), peak(mic[5].samples, 1));  // mono on both sides
    std::move(handle).stop();
}

TEST_F(AudioCaptureTest, StopSwitchesTheReporterOffFirstAndDestroysTheDeviceBeforeTheTap) {
    // The test keeps the reporter itself so that it can ask, during each hardware call, whether it
    // was already stopped.
    auto reporter = std::make_shared<Reporter>(sink);
    auto started = capture::start_audio_capture(std::string("us.zoom.xos"), reporter,
                                                 default_supervisor_spawner());
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    std::vector<std::pair<Operation, bool>> seen;
    std::mutex seen_mutex;
    // Notes the reporter's state at the moment of each call, which the call log alone does not
    // show. The lock keeps `seen` whole if calls come from different threads.
    media().set_call_observer([&](Operation operation) {
        std::lock_guard lock(seen_mutex);
        seen.emplace_back(operation, reporter->stopped());
    });
    // Drops the calls of the start, so that the list below holds only those of the stop.
    host->clear_calls();
    std::move(std::get<CaptureHandle>(started)).stop();
    // Taken down in the reverse order of the start: the microphone, then the tap's input, then the
    // aggregate device, and last the tap that device refers to.
    EXPECT_THAT(hardware_calls(), ElementsAre("AudioDeviceStop", "AudioDeviceDestroyIOProcID",  // the microphone
                                              "AudioDeviceStop", "AudioDeviceDestroyIOProcID",  // the tap's input
                                              "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().first, Operation::device_stop);
    for (const auto& [operation, stopped] : seen) EXPECT_TRUE(stopped);
    // The observer refers to locals of this test and must be removed before they go out of scope.
    media().set_call_observer(nullptr);
    for (const auto& t : media().taps()) EXPECT_FALSE(t.alive);
    for (const auto& a : media().aggregates()) EXPECT_FALSE(a.alive);
    for (const auto& p : media().io_procs()) EXPECT_FALSE(p.alive);
}

TEST_F(AudioCaptureTest, EveryStartFailureNamesItsCallAndLeavesNothingRegistered) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    };
    // The cases follow the order of a start, so the later ones fail with more already built and
    // more to undo. In "device start", for instance, the tap, the aggregate device and an IO proc
    // all exist by then.
    const std::vector<Case> cases{
        {"tap", [&] { host->fail_next(Operation::create_process_tap, -50); }, "AudioHardwareCreateProcessTap failed with -50"},
        {"tap format", [&] { host->fail_next(Operation::get_property_data, -66602, {}, ca::selector::tap_format); },
         "reading 0x74666d74 failed with -66602"},
        {"aggregate", [&] { host->fail_next(Operation::create_aggregate_device, 1852797029); },
         "AudioHardwareCreateAggregateDevice failed with 1852797029"},
        {"io proc", [&] { host->fail_next(Operation::create_io_proc, -50); }, "AudioDeviceCreateIOProcID failed with -50"},
        {"device start", [&] { host->fail_next(Operation::device_start, -66681); }, "AudioDeviceStart failed with -66681"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto started = capture::start_audio_capture(std::string("us.zoom.xos"), sink);
        ASSERT_TRUE(std::holds_alternative<CaptureError>(started)) << c.name;
        EXPECT_EQ(std::get<CaptureError>(started), CaptureError::other(c.text)) << c.name;
        for (const auto& t : media().taps()) EXPECT_FALSE(t.alive) << c.name;
        for (const auto& a : media().aggregates()) EXPECT_FALSE(a.alive) << c.name;
        for (const auto& p : media().io_procs()) EXPECT_FALSE(p.alive) << c.name;
        // Checked while the host is still running, so the failed start itself must have released
        // what it took.
        EXPECT_THAT(::tandrel::platform::live_objects(), IsEmpty()) << c.name;
        // A fault that was not used up must not hit the next case.
        host->clear_faults();
    }

    // Stands in for a system that cannot create another thread. Its text must come through as the
    // start's error, and the IO procs must not stay registered.
    SupervisorSpawner refusing = [](std::function<void()>) -> Result<runtime::Thread<void>> {
        return fail("Resource temporarily unavailable");
    };
    auto started = capture::start_audio_capture(std::string("us.zoom.xos"), sink, refusing);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(started));
    EXPECT_EQ(std::get<CaptureError>(started), CaptureError::other("Resource temporarily unavailable"));
    for (const auto& p : media().io_procs()) EXPECT_FALSE(p.alive);
    EXPECT_THAT(::tandrel::platform::live_objects(), IsEmpty());
}

TEST_F(AudioCaptureTest, TheTapFollowsTheCallApplicationsProcesses) {
    auto handle = start(std::string("us.zoom.xos"));
    // This child of the call application gets its audio object only after the start, so the
    // running capture has to add it to the tap.
    const auto third = host->register_audio(703);
    run_for(2s);
    std::vector<std::uint32_t> three{cpt, conf, third};
    std::sort(three.begin(), three.end());
    // The tap is updated from another thread, so the result is awaited and not read straight after
    // the time has passed.
    ASSERT_TRUE(runtime::wait_until([&] { return media().taps()[0].processes == three; }));

    // When every helper has gone, the tap keeps the last three.
    host->remove_process(701);
    host->remove_process(702);
    host->remove_process(703);
    run_for(4s);
    ASSERT_TRUE(runtime::wait_until([&] { return clock->waiting_threads() > 0; }));
    EXPECT_EQ(media().taps()[0].processes, three);
    // The one update is the one that added the third process; the passes after the helpers went
    // made no change.
    EXPECT_EQ(media().taps()[0].updates, 1u);
    std::move(handle).stop();
}

TEST_F(AudioCaptureTest, ACallWithoutAudioYetStartsGlobalAndTurnsIntoAnIncludeTap) {
    // This application is not running, so there are no processes to include, and the tap starts as
    // an exclusive one that takes in all other audio.
    auto started = capture::start_audio_capture(std::string("com.hnc.Discord"), sink);
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    EXPECT_TRUE(media().taps()[0].exclusive);
    host->add_process({.pid = 800, .bundle_id = "com.hnc.Discord"});
    const auto discord = host->register_audio(800);
    // A failed update is printed and tried again at the next pass.
    host->fail_next(Operation::set_property_data, -50, media().taps()[0].id, ca::selector::tap_description);
    diagnostics::Capture captured;
    run_for(2s);
    // The first attempt, which fails, has to be made before time moves on, so that the next two
    // seconds bring the second.
    ASSERT_TRUE(runtime::wait_until([&] { return host->calls_of(Operation::set_property_data).size() >= 1; }));
    run_for(2s);
    ASSERT_TRUE(runtime::wait_until([&] { return !media().taps()[0].exclusive; }));
    EXPECT_THAT(captured.text(),
                ::testing::HasSubstr("capture: following the audio of com.hnc.Discord failed: updating the tap failed with -50\n"));
    EXPECT_THAT(media().taps()[0].processes, ElementsAre(discord));
    std::move(std::get<CaptureHandle>(started)).stop();
}

TEST_F(AudioCaptureTest, TheMicrophoneFollowsTheDefaultInputDevice) {
    // Opened before the start and read after the stop, so that it also holds the line written when
    // the microphone changes.
    diagnostics::Capture captured;
    auto handle = start(std::string("us.zoom.xos"));
    host->set_default_input("Headset");
    run_for(2s);
    const auto headset = *host->device_id("Headset");
    // It is not enough that the IO proc exists on the headset: the device must have been started
    // with it.
    ASSERT_TRUE(runtime::wait_until([&] {
        const auto procs = media().io_procs();
        return std::any_of(procs.begin(), procs.end(), [&](const auto& p) { return p.device == headset && p.started; });
    }));
    // With no input device at all the headset stays.
    host->set_default_input(std::nullopt);
    run_for(2s);
    ASSERT_TRUE(runtime::wait_until([&] { return clock->waiting_threads() > 0; }));
    // Lets more blocks arrive, so that the last one comes from the headset after the pass without
    // an input device.
    run_for(500ms);
    const auto mic = sink->blocks_of(records::AudioSource::Mic);
    ASSERT_FALSE(mic.empty());
    // The headset's 441 frames become 479 or 480 once resampled; 441 would mean that they came
    // through unchanged.
    EXPECT_EQ(mic.back().samples.size() / 2 >= 479, true);
    std::size_t live_on_headset = 0, live_on_builtin = 0;
    for (const auto& p : media().io_procs()) {
        // IO procs that were destroyed stay in the list, marked as not alive, and do not count
        // here.
        if (!p.alive) continue;
        if (p.device == headset) ++live_on_headset;
        if (p.device == *host->device_id("BuiltInMic")) ++live_on_builtin;
    }
    // Exactly one shows that the pass without a default device neither removed the input nor
    // started a second.
    EXPECT_EQ(live_on_headset, 1u);
    EXPECT_EQ(live_on_builtin, 0u);
    std::move(handle).stop();
    EXPECT_THAT(captured.text(),
                ::testing::HasSubstr("capture: Mic audio arrives at 44100 Hz (I16), resampling to 48000 Hz\n"));
}

TEST_F(AudioCaptureTest, AMicrophoneThatCannotStartIsReportedAndLeftOut) {
    auto reporter = std::make_shared<Reporter>(sink);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string printed;
    };
    host->add_device({.uid = "Streamless", .name = "Broken"});
    // Having no input device is an ordinary state and prints nothing. Every other case must print
    // its one line, which names the step that failed and its status.
    const std::vector<Case> cases{
        {"no default input", [&] { host->set_default_input(std::nullopt); }, ""},
        {"no input stream", [&] { host->set_default_input("Streamless"); },
         "capture: the microphone did not start: the microphone has no input stream\n"},
        {"sizing the streams",
         [&] { host->fail_next(Operation::get_property_data_size, -50, {}, ca::selector::device_streams); },
         "capture: the microphone did not start: sizing 0x73746d23 failed with -50\n"},
        {"reading the streams", [&] { host->fail_next(Operation::get_property_data, -51, {}, ca::selector::device_streams); },
         "capture: the microphone did not start: reading 0x73746d23 failed with -51\n"},
        {"reading the format",
         [&] { host->fail_next(Operation::get_property_data, -52, {}, ca::selector::stream_virtual_format); },
         "capture: the microphone did not start: reading 0x73666d74 failed with -52\n"},
        {"starting", [&] { host->fail_next(Operation::device_start, -53); },
         "capture: the microphone did not start: AudioDeviceStart failed with -53\n"},
    };
    for (const auto& c : cases) {
        // Puts back a working device, because an earlier case may have taken it away; `arrange`
        // then breaks one thing only.
        host->set_default_input("BuiltInMic");
        c.arrange();
        diagnostics::Capture captured;
        EXPECT_FALSE(capture::start_microphone(reporter).has_value()) << c.name;
        EXPECT_EQ(captured.text(), c.printed) << c.name;
        host->clear_faults();
    }
    // Only the test's own reference is left, so no failed start has kept the reporter.
    EXPECT_EQ(reporter.use_count(), 1);
    for (const auto& p : media().io_procs()) EXPECT_FALSE(p.alive);
}

TEST(Timestamps, HostTimeBecomesWholeMilliseconds) {
    EXPECT_EQ(capture::host_time_ms(ca::AudioConvertNanosToHostTime(1'234'567'890'123)), 1'234'567);
    // The first two numbers are value and timescale: -1999 / 1000 s is -1999 ms, while -1 / 3000 s
    // is about -0.33 ms and gives 0, not -1. A timescale of 0 has no time to give and yields none.
    EXPECT_EQ(capture::presentation_ms({-1999, 1000, 1, 0}), -1999);
    EXPECT_EQ(capture::presentation_ms({-1, 3000, 1, 0}), 0);  // toward zero
    EXPECT_EQ(capture::presentation_ms({7, 0, 1, 0}), std::nullopt);
}

}  // namespace
}  // namespace tandrel::capture
