// The simulated host's media side on its own, where capture depends on it: what an aggregate device hands
// its IO procedure and in which order, how many frames a 44.1 kHz source delivers per second of virtual
// time, how often screen capture paints a frame, and which instant each audio buffer carries.

#include "media_fixture.hpp"

#include "platform/host_audio.hpp"
#include "platform/sim/media_objects.hpp"
#include "platform/sim/painter.hpp"
#include "platform/sim/voice.hpp"
#include "testing/temp_dir.hpp"

#include <cmath>
#include <fstream>

namespace tandrel::platform::sim::testing {
namespace {

using namespace std::chrono_literals;

// The tests tap only the process with `call_pid`; `other_pid` plays at the same time in the
// aggregate tests, so a tap that mixed in untapped processes would show up in the sample
// comparison.
constexpr std::int32_t call_pid = 701;
constexpr std::int32_t other_pid = 702;
// The three tones differ in both arguments, so a buffer filled from the wrong source, or from a
// mix of two, cannot match the expected samples through a whole run.
const Voice call_voice = Voice::tone(440, 0.3);
const Voice other_voice = Voice::tone(2500, 0.4);
const Voice microphone_voice = Voice::tone(1000, 0.2);

// --- aggregate devices

enum class From { microphone, tap };

// One input buffer as the procedure should see it: whose sound, how many interleaved channels, and which
// of the source's channels it starts with (channel 1 carries the voice at half amplitude).
struct ExpectedBuffer {
    From from;
    std::uint32_t channels;
    // Stays 0 for interleaved buffers. A planar source arrives as one single-channel buffer per
    // channel, so its second buffer has `channels` 1 and `first_channel` 1.
    std::uint32_t first_channel = 0;
};

// `index` counts samples since the device was started, not within a cycle, so a buffer that
// repeats or skips samples fails even when its tone is right. `channel` is the source's channel,
// not the position in the buffer.
float expected_sample(From from, std::uint32_t channel, std::int64_t index, double rate) {
    const auto& voice = from == From::microphone ? microphone_voice : call_voice;
    return voice.at(index, rate) * (channel == 0 ? 1.0f : 0.5f);
}

// The tapped process is a non-application child of process 700, as a helper that plays a call's
// sound would be. The tap is made on the child's own process object, and the parent has no voice
// here.
class AggregateDevice : public MediaHostFixture {
protected:
    AggregateDevice() {
        host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
        host().add_process({.pid = call_pid, .parent = 700, .bundle_id = "us.zoom.CptHost", .application = false});
        host().add_process({.pid = other_pid, .bundle_id = "com.apple.Music"});
        host().media().set_voice(call_pid, call_voice);
        // Playing too, but not tapped: its tone must not reach the tap's buffers.
        host().media().set_voice(other_pid, other_voice);
        // This device has no input streams, so an aggregate built on it adds no buffers of its
        // own: the "output device and tap" case expects the tap's buffer alone.
        host().add_device({.uid = "Speakers", .name = "Speakers", .output = true});
    }
};

TEST_F(AggregateDevice, HandsTheSubDevicesBuffersFirstAndTheTapsLast) {
    // The second argument is the channel count, so despite the function's name this is a mono
    // format.
    const auto mono = float_stereo_format(48'000, 1);
    const auto stereo = float_stereo_format(48'000, 2);
    // Two channels, but not interleaved: the cases expect two buffers of one channel each, where
    // `stereo` gives one buffer of two.
    const auto planar_stereo = pcm_format(48'000, 2, 32, true, false);
    struct Case {
        const char* name;
        std::vector<core_audio::StreamDescription> microphone_streams;  // none: the sub-device is the output
        core_audio::StreamDescription tap_format;
        bool with_tap;
        // In the order in which the procedure must receive them; the checks below pair expected
        // and received buffers by index.
        std::vector<ExpectedBuffer> buffers;
    };
    const std::vector<Case> cases{
        {"mono microphone, stereo tap", {mono}, stereo, true,
         {{From::microphone, 1}, {From::tap, 2}}},
        {"planar microphone, planar tap", {planar_stereo}, planar_stereo, true,
         {{From::microphone, 1, 0}, {From::microphone, 1, 1}, {From::tap, 1, 0}, {From::tap, 1, 1}}},
        {"microphone of two streams", {mono, stereo}, stereo, true,
         {{From::microphone, 1}, {From::microphone, 2}, {From::tap, 2}}},
        {"output device and tap", {}, stereo, true, {{From::tap, 2}}},
        {"microphone without tap", {mono}, stereo, false, {{From::microphone, 1}}},
    };
    // All cases run on one host, and the devices added by earlier cases stay there. Each case
    // therefore destroys its own tap and aggregate, and gives its microphone a uid of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sub_uid = "Speakers";
        if (!c.microphone_streams.empty()) {
            // The case name makes the uid unique, so neither the aggregate nor `set_device_voice`
            // can pick up a microphone of an earlier case, which may have other streams.
            sub_uid = std::string("Mic ") + c.name;
            host().add_device({.uid = sub_uid, .name = "Microphone", .input_streams = c.microphone_streams});
            host().media().set_device_voice(sub_uid, microphone_voice);
        }
        // Set before the tap is created, so that the tap and the aggregate built on it see this
        // case's format from the start.
        host().media().set_tap_format(c.tap_format);
        std::string tap_uuid;
        // Without a tap the id stays 0 and `tap_uuid` stays unused; the same flag guards the
        // destruction below.
        const auto tap = c.with_tap ? create_tap({*host().process_object(call_pid)}, &tap_uuid) : 0;
        const auto device = create_aggregate(sub_uid, c.with_tap ? std::optional(tap_uuid) : std::nullopt);
        CycleRecorder recorder;
        core_audio::AudioDeviceIOProcID proc = nullptr;
        // The recorder travels as the client data pointer, so it has to stay at this address until
        // the procedure is destroyed. That is why it is a local of the loop body and is read only
        // after the teardown.
        ASSERT_EQ(core_audio::AudioDeviceCreateIOProcID(device, &CycleRecorder::proc, &recorder, &proc), 0);
        ASSERT_EQ(core_audio::AudioDeviceStart(device, proc), 0);
        run_for(500ms, 10ms);
        EXPECT_EQ(core_audio::AudioDeviceStop(device, proc), 0);
        EXPECT_EQ(core_audio::AudioDeviceDestroyIOProcID(device, proc), 0);
        // The teardown undoes the setup in reverse: stop, procedure, aggregate, and last the tap
        // that the aggregate refers to. Anything left over would be counted by the fixture's
        // live-object check.
        EXPECT_EQ(core_audio::AudioHardwareDestroyAggregateDevice(device), 0);
        if (c.with_tap) {
            EXPECT_EQ(core_audio::AudioHardwareDestroyProcessTap(tap), 0);
        }

        const auto cycles = recorder.cycles();
        // 500 ms in cycles of 10 ms makes 50 cycles, and 10 ms at 48 kHz is 480 frames, the length
        // used in the checks below.
        ASSERT_EQ(cycles.size(), 50u);
        for (std::size_t k = 0; k < cycles.size(); ++k) {
            const auto& cycle = cycles[k];
            // Has to end the test on a mismatch, because the loop below indexes `cycle.buffers` by
            // the expected count.
            ASSERT_EQ(cycle.buffers.size(), c.buffers.size()) << "cycle " << k;
            // Sample time starts at 0 with the device and advances by one cycle's frames: cycle 3
            // must say 1440.
            EXPECT_EQ(cycle.sample_time, static_cast<double>(k * 480)) << "cycle " << k;
            if (k > 0) {
                // 10 ms of the 24 MHz host clock between cycles.
                EXPECT_EQ(cycle.host_time - cycles[k - 1].host_time, 240'000u) << "cycle " << k;
            }
            for (std::size_t b = 0; b < c.buffers.size(); ++b) {
                const auto& want = c.buffers[b];
                const auto& got = cycle.buffers[b];
                ASSERT_EQ(got.channels, want.channels) << "cycle " << k << ", buffer " << b;
                ASSERT_EQ(got.samples.size(), 480u * want.channels) << "cycle " << k << ", buffer " << b;
                // Mismatches are counted and reported once per buffer; a wrong source would
                // otherwise print a failure for nearly every one of its 480 frames.
                std::size_t wrong = 0;
                for (std::size_t f = 0; f < 480; ++f) {
                    for (std::uint32_t ch = 0; ch < want.channels; ++ch) {
                        // For the planar tap's second buffer `ch` is 0 and `first_channel` is 1,
                        // so it is compared with channel 1, the half-amplitude one. In cycle 2,
                        // frame 5 is sample 960 + 5 = 965 of the voice.
                        const float expected = expected_sample(want.from, want.first_channel + ch,
                                                               static_cast<std::int64_t>(cycle.sample_time) +
                                                                   static_cast<std::int64_t>(f),
                                                               48'000);
                        // Samples are interleaved within a buffer: frame 3, channel 1 of a stereo
                        // buffer sits at 3 * 2 + 1 = 7. With one channel the index is simply the
                        // frame.
                        if (std::fabs(got.samples[f * want.channels + ch] - expected) > 1e-6f) ++wrong;
                    }
                }
                EXPECT_EQ(wrong, 0u) << "cycle " << k << ", buffer " << b << " does not carry the "
                                     << (want.from == From::tap ? "tapped call" : "microphone");
            }
        }
    }
}

// --- 44.1 kHz sources

// A WAV file of 16-bit mono samples, as espeak-ng writes them.
void write_wav(const std::filesystem::path& path, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
    // Binary mode keeps sample bytes that look like line ends unchanged. The stream closes when
    // the function returns, so the data is flushed before a caller reads the file back.
    std::ofstream out(path, std::ios::binary);
    // Writes the lowest `bytes` bytes of the value, least significant first, whatever the
    // machine's own byte order: 44100 is 0xAC44 and goes out in four bytes as 44 AC 00 00.
    auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    // Two bytes for each mono sample, so the size is always even and the data chunk needs no
    // padding byte.
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out the first eight bytes. The 36 are "WAVE" (4), the format chunk with
    // its header (8 + 16) and the data chunk's header (8).
    put(36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(rate, 4);
    // Bytes per second and, on the next line, bytes per frame: both follow from one channel of two
    // bytes and must change together with the channel count or sample width.
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    out.write("data", 4);
    put(data_bytes, 4);
    // A negative sample goes out as its two's-complement bits: -2 becomes 0xFFFE and is written as
    // FE FF.
    for (const auto s : samples) put(static_cast<std::uint16_t>(s), 2);
}

// One 44.1 kHz mono microphone serves both capture paths: the IO procedure finds it by uid, while
// the stream builder takes no device, which is why it is also made the default input. The window
// and the screen grant are there for the stream.
class Source44k : public MediaHostFixture {
protected:
    Source44k() {
        host().add_process({.pid = call_pid, .bundle_id = "us.zoom.xos"});
        host().add_device({.uid = "Mic44", .name = "USB Microphone", .input_streams = {float_stereo_format(44'100, 1)}});
        host().set_default_input("Mic44");
        host().set_screen({.granted = true});
        host().open_window({.window_id = 41, .owner_pid = call_pid, .width = 640, .height = 360});
    }
};

// Each path must yield the same total whatever the step. At 44.1 kHz a 3 ms step is 132.3 frames,
// so a host that rounded every step by itself would drift away from 441,000 in ten seconds.
TEST_F(Source44k, DeliversExactly44100FramesPerSecondOfVirtualTime) {
    const auto tone = Voice::tone(441, 0.25);
    enum class Path { device, tap, screen_microphone };
    struct Case {
        const char* name;
        Path path;
        runtime::Duration step;
    };
    const std::vector<Case> cases{
        {"microphone IO proc, 10 ms steps", Path::device, 10ms},
        {"microphone IO proc, 3 ms steps", Path::device, 3ms},
        {"microphone IO proc, one 10 s step", Path::device, 10s},
        {"tap at 44.1 kHz, 10 ms steps", Path::tap, 10ms},
        {"tap at 44.1 kHz, 250 ms steps", Path::tap, 250ms},
        {"screen capture microphone, 10 ms steps", Path::screen_microphone, 10ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The microphone and the tapped process get the same tone, so one expected signal serves
        // whichever path the case takes.
        host().media().set_device_voice("Mic44", tone);
        host().media().set_voice(call_pid, tone);
        host().media().set_tap_format(float_stereo_format(44'100, 2));
        std::size_t frames = 0;
        std::size_t wrong = 0;
        // This path checks only the number of frames: the collector keeps no full audio, so
        // `wrong` stays 0 here. The sum holds microphone frames alone because the stream is asked
        // for no other output.
        if (c.path == Path::screen_microphone) {
            auto output = std::make_shared<FrameCollector>();
            auto stream = start_window_stream(41, 640, 360, 1, 20, output, {sck::OutputType::microphone});
            ASSERT_TRUE(stream);
            run_for(10s, c.step);
            stop_stream(stream);
            for (const auto n : output->audio_frames()) frames += n;
        } else {
            std::string tap_uuid;
            core_audio::AudioObjectID tap = 0;
            // The device path runs the procedure directly on the microphone. The tap path replaces
            // this id with an aggregate of its own, and only that one is destroyed afterwards.
            auto device = *host().device_id("Mic44");
            if (c.path == Path::tap) {
                tap = create_tap({*host().process_object(call_pid)}, &tap_uuid);
                device = create_aggregate(std::nullopt, tap_uuid);
            }
            CycleRecorder recorder;
            core_audio::AudioDeviceIOProcID proc = nullptr;
            ASSERT_EQ(core_audio::AudioDeviceCreateIOProcID(device, &CycleRecorder::proc, &recorder, &proc), 0);
            ASSERT_EQ(core_audio::AudioDeviceStart(device, proc), 0);
            run_for(10s, c.step);
            EXPECT_EQ(core_audio::AudioDeviceStop(device, proc), 0);
            EXPECT_EQ(core_audio::AudioDeviceDestroyIOProcID(device, proc), 0);
            if (c.path == Path::tap) {
                EXPECT_EQ(core_audio::AudioHardwareDestroyAggregateDevice(device), 0);
                EXPECT_EQ(core_audio::AudioHardwareDestroyProcessTap(tap), 0);
            }
            // The cycles join without a gap or a repeat: sample n of the run is the tone's sample n.
            for (const auto& cycle : recorder.cycles()) {
                ASSERT_EQ(cycle.buffers.size(), 1u);
                const auto& buffer = cycle.buffers[0];
                // Frames, not samples: 882 floats of a stereo tap are 441 frames.
                const std::size_t n = buffer.samples.size() / buffer.channels;
                // `frames` still holds the total of the earlier cycles here; it grows only after
                // this cycle's samples are compared, since it is also their offset into the tone.
                EXPECT_EQ(cycle.sample_time, static_cast<double>(frames));
                for (std::size_t f = 0; f < n; ++f) {
                    const auto expected = tone.at(static_cast<std::int64_t>(frames + f), 44'100);
                    // Only channel 0 is compared, the one that carries the voice at full
                    // amplitude; the tap's second channel has half of it.
                    if (std::fabs(buffer.samples[f * buffer.channels] - expected) > 1e-6f) ++wrong;
                }
                frames += n;
            }
        }
        EXPECT_EQ(frames, 441'000u);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(Source44k, RecordedSpeechAt44kHzKeepsItsLengthAndPitch) {
    ::tandrel::testing::TempDir dir;
    // One second of a 441 Hz tone: exactly 100 samples a period at 44.1 kHz.
    std::vector<std::int16_t> samples(44'100);
    // 44,100 samples are exactly 441 periods, so the recording ends where it begins and can loop
    // without a jump.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * static_cast<double>(i) / 100)));
    }
    write_wav(dir / "speech.wav", 44'100, samples);
    auto voice = read_wav_voice(dir / "speech.wav");
    ASSERT_TRUE(voice) << voice.error().message;
    ASSERT_TRUE(voice->samples);
    // One second at 44.1 kHz must still last one second after the reader's conversion to 48 kHz,
    // hence 48,000 samples.
    EXPECT_EQ(voice->samples->size(), 48'000u);

    // The 48 kHz voice now plays through a 44.1 kHz device, so it is converted a second time.
    // Ignoring either rate would change the pitch by 48/44.1, about 9 percent, far outside the
    // tolerance below.
    host().media().set_device_voice("Mic44", *voice);
    CycleRecorder recorder;
    const auto device = *host().device_id("Mic44");
    core_audio::AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(core_audio::AudioDeviceCreateIOProcID(device, &CycleRecorder::proc, &recorder, &proc), 0);
    ASSERT_EQ(core_audio::AudioDeviceStart(device, proc), 0);
    run_for(2s, 10ms);
    EXPECT_EQ(core_audio::AudioDeviceStop(device, proc), 0);
    EXPECT_EQ(core_audio::AudioDeviceDestroyIOProcID(device, proc), 0);

    std::vector<float> heard;
    for (const auto& cycle : recorder.cycles()) {
        heard.insert(heard.end(), cycle.buffers.at(0).samples.begin(), cycle.buffers.at(0).samples.end());
    }
    // Two seconds of a mono device, so an index into `heard` is a frame number. The recording is
    // only one second long; the second half comes from looping it.
    ASSERT_EQ(heard.size(), 88'200u);
    // Looped, so each of the two seconds holds 441 periods: 441 rising zero crossings, give or take the
    // one at the seam.
    for (int second = 0; second < 2; ++second) {
        int rising = 0;
        // Starts one past the second's first sample so that `i - 1` never reaches before index 0
        // or into the previous second.
        for (std::size_t i = 44'100u * second + 1; i < 44'100u * (second + 1); ++i) {
            // Zero counts as the upper side, so a period that passes exactly through zero is
            // counted once, on the step up from a negative sample.
            if (heard[i - 1] < 0 && heard[i] >= 0) ++rising;
        }
        EXPECT_NEAR(rising, 441, 1) << "second " << second;
    }
}

// The WAV reader brings a recording to 48 kHz by the nearest source sample: 48 kHz sample 1 lies at 0.919 of
// a 44.1 kHz period and must be given source sample 1, not 0, or recorded speech lags by a sample.
TEST(WavVoice, ResamplesTo48kHzByTheNearestSample) {
    ::tandrel::testing::TempDir dir;
    // 441 samples are 10 ms at 44.1 kHz and become 480 at 48 kHz.
    std::vector<std::int16_t> ramp(441);
    // Every source sample has its own value, so taking a neighbour instead cannot go unnoticed.
    // The largest, 440 * 64 = 28,160, still fits 16 bits.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 64);
    write_wav(dir / "ramp.wav", 44'100, ramp);
    auto voice = read_wav_voice(dir / "ramp.wav");
    ASSERT_TRUE(voice) << voice.error().message;
    ASSERT_EQ(voice->samples->size(), 480u);
    for (std::size_t j = 0; j < 480; ++j) {
        // Sample 4 lies at 3.675 and takes source sample 4. Ties go up: sample 80 lies at exactly
        // 73.5 and takes 74, so the reader has to round halves the same way. The bound keeps the
        // index on the last source sample, 440.
        const auto nearest = std::min<std::size_t>(440, static_cast<std::size_t>(std::lround(j * 44'100.0 / 48'000)));
        // Exact comparison works because a 16-bit value divided by a power of two has an exact
        // float representation.
        EXPECT_EQ((*voice->samples)[j], static_cast<float>(ramp[nearest]) / 32768.0f) << "sample " << j;
    }
}

// --- screen capture's frames

class ScreenFrames : public MediaHostFixture {
protected:
    ScreenFrames() {
        host().set_screen({.granted = true});
        host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
        host().open_window({.window_id = 41, .owner_pid = 700, .title = "Zoom Meeting", .width = 1280, .height = 720});
    }
};

TEST_F(ScreenFrames, NeverPaintMoreOftenThanTheStreamAllows) {
    struct Case {
        const char* name;
        std::int64_t interval_value;
        std::int32_t interval_timescale;  // 0: left unset
        runtime::Duration step;
        // The rate expected after the host's cap: an interval of 1/240 s, or none at all, still
        // gives 60.
        std::size_t per_second;
    };
    const std::vector<Case> cases{
        {"1/20 s, 10 ms steps", 1, 20, 10ms, 20},
        {"1/20 s, 1 ms steps", 1, 20, 1ms, 20},
        {"1/20 s, 7 ms steps", 1, 20, 7ms, 20},
        {"1/20 s, 333 ms steps", 1, 20, 333ms, 20},
        // A stream keeps 8 frames for an output that is behind: at 20 a second, a pump 350 ms late gets all.
        {"1/20 s, 350 ms steps", 1, 20, 350ms, 20},
        {"50 ms in microseconds", 50'000, 1'000'000, 10ms, 20},
        {"1/10 s", 1, 10, 10ms, 10},
        {"1/240 s, capped by the host", 1, 240, 1ms, 60},
        {"unset, capped by the host", 0, 0, 1ms, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = std::make_shared<FrameCollector>();
        auto stream = start_window_stream(41, 320, 180, c.interval_value, c.interval_timescale, output,
                                          {sck::OutputType::screen});
        ASSERT_TRUE(stream);
        // Virtual time moves only in `run_for`, so this is still the instant at which the stream
        // was started.
        const auto start = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count();
        run_for(10s, c.step);
        stop_stream(stream);

        const auto frames = output->frames();
        // Both ends of the ten seconds may carry a frame.
        EXPECT_LE(frames.size(), 10 * c.per_second + 1);
        EXPECT_GE(frames.size(), 10 * c.per_second);
        // 50,000,000 ns at 20 frames a second; at 60 the division truncates to 16,666,666.
        const std::int64_t min_gap = 1'000'000'000 / static_cast<std::int64_t>(c.per_second);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(frames[i].marks) << "frame " << i << " carries no marks";
            EXPECT_EQ(frames[i].marks->source, 41u) << "frame " << i;
            // The counter begins at 0 for each new stream and rises by one per painted frame, so
            // this catches a lost, repeated or reordered frame that the total alone could miss.
            EXPECT_EQ(frames[i].marks->counter, i) << "frame " << i;
            EXPECT_GE(frames[i].nanoseconds, start) << "frame " << i;
            EXPECT_LE(frames[i].nanoseconds, start + 10'000'000'000) << "frame " << i;
            if (i > 0) {
                // Integer nanoseconds of a 1/60 s interval lose a fraction, hence the one-nanosecond allowance.
                EXPECT_GE(frames[i].nanoseconds - frames[i - 1].nanoseconds, min_gap - 1) << "frame " << i;
            }
        }
        for (const auto& record : host().media().streams()) EXPECT_FALSE(record.alive);
    }
}

// While the window is hidden the stream keeps delivering at its rate, but without marks, and the
// painter's counter stands still. A reader can thus tell a missing picture from a lost frame.
TEST_F(ScreenFrames, AClosedWindowGivesFramesWithoutAPictureAndTheCounterWaits) {
    auto output = std::make_shared<FrameCollector>();
    auto stream = start_window_stream(41, 320, 180, 1, 20, output, {sck::OutputType::screen});
    ASSERT_TRUE(stream);
    run_for(1s, 10ms);
    host().show_window(41, false);
    run_for(1s, 10ms);
    host().show_window(41, true);
    run_for(1s, 10ms);
    stop_stream(stream);

    std::vector<std::uint32_t> counters;
    std::size_t without_picture = 0;
    for (const auto& frame : output->frames()) {
        if (frame.marks) {
            counters.push_back(frame.marks->counter);
        } else {
            ++without_picture;
        }
    }
    // One hidden second at 20 frames a second; the frames at its two edges may fall on either
    // side.
    EXPECT_NEAR(static_cast<double>(without_picture), 20, 1);
    ASSERT_FALSE(counters.empty());
    // The counters must join across the hidden second: if the last picture before it was number
    // 20, the first one after it is number 21.
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], i);
}

// Every buffer carries the instant of its first sample, as frames carry their own: screen capture's
// audio, its microphone and a CoreAudio IO procedure started at the same moment agree to the nanosecond
// with each other and with the first frame, also when the host delivers late in bursts.
TEST_F(ScreenFrames, AudioBuffersCarryTheInstantOfTheirFirstSampleLikeFramesAndIoCycles) {
    host().add_device({.uid = "Mic48", .name = "Microphone", .input_streams = {float_stereo_format(48'000, 1)}});
    host().set_default_input("Mic48");
    host().media().set_voice(700, Voice::tone(440, 0.3));
    host().media().set_device_voice("Mic48", microphone_voice);
    struct Case {
        const char* name;
        sck::OutputType type;
        runtime::Duration step;
    };
    const std::vector<Case> cases{
        {"system audio, 10 ms steps", sck::OutputType::audio, 10ms},
        {"system audio, 3 ms steps", sck::OutputType::audio, 3ms},
        {"system audio, delivered late in 350 ms bursts", sck::OutputType::audio, 350ms},
        {"microphone, 10 ms steps", sck::OutputType::microphone, 10ms},
        {"microphone, delivered late in 350 ms bursts", sck::OutputType::microphone, 350ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the device and the stream start. Neither start moves virtual time, so both
        // share this instant and every expected time below is measured from it.
        const auto start = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count();
        CycleRecorder recorder;
        const auto device = *host().device_id("Mic48");
        core_audio::AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(core_audio::AudioDeviceCreateIOProcID(device, &CycleRecorder::proc, &recorder, &proc), 0);
        ASSERT_EQ(core_audio::AudioDeviceStart(device, proc), 0);
        auto output = std::make_shared<FrameCollector>();
        // The screen output is requested in every case, so that the first frame's time can be
        // compared with the audio's.
        auto stream = start_window_stream(41, 320, 180, 1, 20, output, {sck::OutputType::screen, c.type});
        ASSERT_TRUE(stream);
        run_for(2s, c.step);
        stop_stream(stream);
        EXPECT_EQ(core_audio::AudioDeviceStop(device, proc), 0);
        EXPECT_EQ(core_audio::AudioDeviceDestroyIOProcID(device, proc), 0);

        const auto frames = output->frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().nanoseconds, start);
        const auto cycles = recorder.cycles();
        std::vector<DeliveredAudio> buffers;
        for (const auto& buffer : output->audio()) {
            if (buffer.type == c.type) buffers.push_back(buffer);
        }
        // 10 ms buffers over two seconds. A 350 ms step has to deliver 35 of them at once, each
        // with its own time rather than the time of the burst.
        ASSERT_EQ(buffers.size(), 200u);
        ASSERT_EQ(cycles.size(), buffers.size());
        // Nanoseconds in one host tick, rounded up: 1,000,000,000 / 24,000,000 is 41.67, which
        // gives 42.
        constexpr auto tick_nanoseconds = static_cast<std::int64_t>(1'000'000'000 / host_ticks_per_second + 1);
        std::int64_t samples_before = 0;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            // Multiplying before dividing keeps whole nanoseconds: after 480 samples the next
            // buffer starts 10,000,000 ns later, whereas 1,000,000,000 / 48,000 on its own would
            // already lose a fraction per sample.
            const std::int64_t first_sample = start + samples_before * 1'000'000'000 / 48'000;
            EXPECT_EQ(buffers[i].nanoseconds, first_sample) << "buffer " << i;
            // Host time counts in ticks of its own: its nanoseconds are exact to a tick.
            const auto cycle_time = static_cast<std::int64_t>(core_audio::AudioConvertHostTimeToNanos(cycles[i].host_time));
            EXPECT_LE(std::abs(cycle_time - first_sample), tick_nanoseconds) << "cycle " << i;
            // Advances by the frames that really came, so a buffer of unexpected length shifts the
            // time expected of every later one.
            samples_before += static_cast<std::int64_t>(buffers[i].frames);
        }
    }
}

// --- the painter itself

TEST(Painter, MarksReadBackExactlyAtEverySizeThatHoldsThem) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        FrameMarks marks;
        bool readable;
    };
    const std::vector<Case> cases{
        {1280, 720, {41, 0}, true},
        {1920, 1080, {0xFFFFFFFFu, 0x80000001u}, true},
        {1001, 701, {42, 12345}, true},  // odd sides: chroma rounds up, rows are padded
        {34, 12, {7, 7}, true},          // the smallest picture with room for the cells
        {33, 12, {7, 7}, false},
        {34, 11, {7, 7}, false},
        {2, 2, {7, 7}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        const auto picture = paint_nv12(c.width, c.height, c.marks);
        // Rows are padded to a multiple of 64 bytes, so a width of 1001 needs at least 1024.
        // Readers must step by the stride and not by the width.
        EXPECT_EQ(picture.luma_bytes_per_row % 64, 0u);
        EXPECT_GE(picture.luma_bytes_per_row, c.width);
        EXPECT_EQ(picture.luma.size(), picture.luma_bytes_per_row * c.height);
        // Chroma has half the resolution, rounded up: 701 rows of luma need 351 of chroma, and a
        // width of 1001 needs 501 pairs, or 1002 bytes, per row.
        EXPECT_EQ(picture.chroma_rows, (c.height + 1) / 2);
        EXPECT_GE(picture.chroma_bytes_per_row, 2 * ((c.width + 1) / 2));
        const auto read = read_marks(picture.luma, c.width, c.height, picture.luma_bytes_per_row);
        if (c.readable) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, c.marks);
        } else {
            // A picture too small for the cells is still painted, but reading it must give nothing
            // instead of made-up marks.
            EXPECT_FALSE(read);
        }
    }
}

}  // namespace
}  // namespace tandrel::platform::sim::testing
