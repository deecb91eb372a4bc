// IO procedures run on the system's audio thread while the program starts and stops them from another:
// these tests deliver from a thread of their own and run under ThreadSanitizer. The program's own delivery
// thread (deliver_until_ended) must sleep while nothing is scheduled and still miss no start.

#include "media_fixture.hpp"

#include "platform/sim/voice.hpp"
#include "runtime/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

namespace tandrel::platform::sim::testing {
namespace {

using namespace std::chrono_literals;

// Holds its first callback until released.
struct HeldProc {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool returned = false;
    int calls = 0;

    static core_audio::OSStatus proc(core_audio::AudioObjectID, const core_audio::AudioTimeStamp*,
                                     const core_audio::AudioBufferList*, const core_audio::AudioTimeStamp*,
                                     core_audio::AudioBufferList*, const core_audio::AudioTimeStamp*, void* client) {
        auto* self = static_cast<HeldProc*>(client);
        std::unique_lock lock(self->mutex);
        if (++self->calls > 1) return 0;
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->released; });
        self->returned = true;
        return 0;
    }
};

class IoProcConcurrency : public MediaHostFixture {
protected:
    IoProcConcurrency() {
        host().add_device({.uid = "BuiltInMic", .name = "Microphone", .input_streams = {float_stereo_format(48'000, 1)}});
        host().media().set_device_voice("BuiltInMic", Voice::tone(1000));
        device = *host().device_id("BuiltInMic");
    }
    core_audio::AudioObjectID device = 0;
};

TEST_F(IoProcConcurrency, StopAndDestroyWaitForTheCallbackInFlight) {
    struct Case {
        const char* name;
        Operation operation;
        core_audio::OSStatus (*call)(core_audio::AudioObjectID, core_audio::AudioDeviceIOProcID);
    };
    const std::vector<Case> cases{
        {"AudioDeviceStop", Operation::device_stop, &core_audio::AudioDeviceStop},
        {"AudioDeviceDestroyIOProcID", Operation::destroy_io_proc, &core_audio::AudioDeviceDestroyIOProcID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldProc held;
        core_audio::AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(core_audio::AudioDeviceCreateIOProcID(device, &HeldProc::proc, &held, &proc), 0);
        ASSERT_EQ(core_audio::AudioDeviceStart(device, proc), 0);
        host().clear_calls();

        // One cycle is due; the audio thread delivers it and stays inside the callback.
        std::thread audio_thread([&] {
            clock->advance(10ms);
            host().media().pump();
        });
        {
            std::unique_lock lock(held.mutex);
            ASSERT_TRUE(held.changed.wait_for(lock, 10s, [&] { return held.entered; }));
        }

        std::atomic<bool> call_begun{false};
        host().media().set_call_observer([&](Operation operation) {
            if (operation == c.operation) call_begun = true;
        });
        std::atomic<bool> call_returned{false};
        bool callback_had_returned = false;
        std::thread program_thread([&] {
            EXPECT_EQ(c.call(device, proc), 0);
            std::lock_guard lock(held.mutex);
            callback_had_returned = held.returned;
            call_returned = true;
            held.changed.notify_all();
        });
        ASSERT_TRUE(runtime::wait_until([&] { return call_begun.load(); }));
        {
            // The call has begun: it must not come back while the callback is held. A call that does not
            // wait comes back within microseconds; the tenth of a second only gives it the chance.
            std::unique_lock lock(held.mutex);
            EXPECT_FALSE(held.changed.wait_for(lock, 100ms, [&] { return call_returned.load(); }));
            // The host logs a call once it has returned.
            EXPECT_TRUE(host().calls_of(c.operation).empty());
            held.released = true;
            held.changed.notify_all();
        }
        program_thread.join();
        audio_thread.join();
        host().media().set_call_observer(nullptr);
        EXPECT_TRUE(callback_had_returned);
        EXPECT_EQ(host().calls_of(c.operation).size(), 1u);

        // Nothing more is delivered to a stopped or destroyed procedure.
        clock->advance(100ms);
        host().media().pump();
        EXPECT_EQ(held.calls, 1);
        if (c.operation == Operation::device_stop) {
            EXPECT_EQ(core_audio::AudioDeviceDestroyIOProcID(device, proc), 0);
        }
    }
}

// Counts callbacks and the ones that came after the program was told the procedure had stopped.
struct WatchedProc {
    std::atomic<bool> stopped{false};
    std::atomic<int> calls{0};
    std::atomic<int> late_calls{0};

    static core_audio::OSStatus proc(core_audio::AudioObjectID, const core_audio::AudioTimeStamp*,
                                     const core_audio::AudioBufferList*, const core_audio::AudioTimeStamp*,
                                     core_audio::AudioBufferList*, const core_audio::AudioTimeStamp*, void* client) {
        auto* self = static_cast<WatchedProc*>(client);
        if (self->stopped.load()) ++self->late_calls;
        ++self->calls;
        return 0;
    }
};

TEST_F(IoProcConcurrency, NoCallbackArrivesOnceStopHasReturned) {
    WatchedProc watched;
    core_audio::AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(core_audio::AudioDeviceCreateIOProcID(device, &WatchedProc::proc, &watched, &proc), 0);
    std::atomic<bool> finished{false};
    std::thread audio_thread([&] {
        while (!finished.load()) {
            clock->advance(10ms);
            host().media().pump();
        }
    });
    for (int round = 0; round < 100; ++round) {
        watched.stopped = false;
        const int before = watched.calls.load();
        ASSERT_EQ(core_audio::AudioDeviceStart(device, proc), 0);
        ASSERT_TRUE(runtime::wait_until([&] { return watched.calls.load() > before; })) << "round " << round;
        ASSERT_EQ(core_audio::AudioDeviceStop(device, proc), 0);
        watched.stopped = true;
        // A few more cycles of the audio thread, which must all pass the stopped procedure by.
        const auto cycles = host().media().io_procs().at(0).cycles;
        const auto stopped_at = clock->now();
        ASSERT_TRUE(runtime::wait_until([&] { return clock->now() >= stopped_at + 30ms; })) << "round " << round;
        EXPECT_EQ(host().media().io_procs().at(0).cycles, cycles) << "round " << round;
    }
    finished = true;
    audio_thread.join();
    EXPECT_EQ(watched.late_calls.load(), 0);
    EXPECT_EQ(core_audio::AudioDeviceDestroyIOProcID(device, proc), 0);
}

// --- the delivery thread

class DeliveryThread : public MediaHostFixture {
protected:
    DeliveryThread() {
        host().add_device({.uid = "BuiltInMic", .name = "Microphone", .input_streams = {float_stereo_format(48'000, 1)}});
        host().media().set_device_voice("BuiltInMic", Voice::tone(1000));
        host().set_screen({.granted = true});
        host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
        host().open_window({.window_id = 41, .owner_pid = 700, .width = 640, .height = 360});
    }
    void TearDown() override {
        host().media().end_deliveries();
        if (thread) {
            EXPECT_TRUE(thread->join());
        }
        MediaHostFixture::TearDown();
    }
    void start_thread() {
        auto started = runtime::spawn_thread("simulated-host", clock, [this] { host().media().deliver_until_ended(); });
        ASSERT_TRUE(started);
        thread.emplace(std::move(*started));
        ASSERT_TRUE(clock->settle());
    }
    std::optional<runtime::Thread<>> thread;
};

// One source of deliveries, started and stopped as capture does it; `delivered` counts what reached it.
struct DeliverySource {
    std::function<void()> start;
    std::function<std::size_t()> delivered;
    std::function<void()> stop;
};

TEST_F(DeliveryThread, SleepsWithoutADeadlineAtRestAndDeliversOnTimeOnceCaptureStarts) {
    CycleRecorder recorder;
    core_audio::AudioDeviceIOProcID proc = nullptr;
    const auto device = *host().device_id("BuiltInMic");
    auto frames = std::make_shared<FrameCollector>();
    std::shared_ptr<sck::Stream> stream;
    struct Case {
        const char* name;
        DeliverySource source;
        std::size_t at_start;         // delivered at once
        std::size_t each_tenth;       // then in each 100 ms
    };
    const std::vector<Case> cases{
        {"microphone IO procedure, a cycle every 10 ms",
         {[&] {
              ASSERT_EQ(core_audio::AudioDeviceCreateIOProcID(device, &CycleRecorder::proc, &recorder, &proc), 0);
              ASSERT_EQ(core_audio::AudioDeviceStart(device, proc), 0);
          },
          [&] { return recorder.cycles().size(); },
          [&] {
              EXPECT_EQ(core_audio::AudioDeviceStop(device, proc), 0);
              EXPECT_EQ(core_audio::AudioDeviceDestroyIOProcID(device, proc), 0);
          }},
         0, 10},
        // The first frame comes at the start, then one each 50 ms.
        {"window stream at 20 frames a second",
         {[&] { stream = start_window_stream(41, 320, 180, 1, 20, frames, {sck::OutputType::screen}); },
          [&] { return frames->frames().size(); },
          [&] { stop_stream(stream); }},
         1, 2},
    };
    start_thread();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At rest the thread waits for a change, not for a time: nothing wakes it.
        EXPECT_EQ(clock->waiting_threads(), 0u);
        clock->advance(1s);
        EXPECT_EQ(clock->waiting_threads(), 0u);

        c.source.start();
        ASSERT_TRUE(clock->settle());
        EXPECT_EQ(clock->waiting_threads(), 1u) << "the thread does not wait for the first delivery";
        // Nobody but the thread pumps: each item arrives as virtual time reaches it.
        EXPECT_EQ(c.source.delivered(), c.at_start);
        for (std::size_t tenth = 1; tenth <= 5; ++tenth) {
            clock->advance(100ms);
            EXPECT_EQ(c.source.delivered(), c.at_start + tenth * c.each_tenth) << "after " << tenth * 100 << " ms";
        }
        const auto delivered = c.source.delivered();

        c.source.stop();
        clock->advance(100ms);
        EXPECT_EQ(c.source.delivered(), delivered) << "delivered after the stop";
        EXPECT_EQ(clock->waiting_threads(), 0u) << "the thread still wakes after the stop";
    }
}

// Holds the first sample buffer handed to it until released, then collects every buffer.
class HeldOutput final : public sck::StreamOutput {
public:
    void did_output_sample_buffer(core_media::CMSampleBufferRef buffer, sck::OutputType type) override {
        {
            std::unique_lock lock(mutex_);
            if (!entered_) {
                entered_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
        }
        collected->did_output_sample_buffer(buffer, type);
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::shared_ptr<FrameCollector> collected = std::make_shared<FrameCollector>();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// A device's buffers hold what it captured: a host whose delivery thread falls a second behind hands
// everything captured before a stop over late, before the stop returns, and nothing captured after it;
// pictures only as far back as the stream's queue holds them.
TEST_F(DeliveryThread, AHostThatFallsBehindDeliversWhatFellDueBeforeAStopLate) {
    const auto device = *host().device_id("BuiltInMic");
    HeldProc held_proc;
    core_audio::AudioDeviceIOProcID proc = nullptr;
    auto held_output = std::make_shared<HeldOutput>();
    std::shared_ptr<sck::Stream> stream;
    struct Case {
        const char* name;
        std::function<void()> start;
        std::function<bool()> wait_entered;
        std::function<void()> release;
        std::function<bool()> stop_taken;  // the stop waits for the host, or has already stopped the source
        std::function<void()> stop;
        std::function<std::size_t()> delivered;
        std::size_t due_before_stop;
    };
    const std::vector<Case> cases{
        // Cycles come every 10 ms from 10 ms after the start: the held one and 100 in the second behind.
        {"microphone IO procedure",
         [&] {
             ASSERT_EQ(core_audio::AudioDeviceCreateIOProcID(device, &HeldProc::proc, &held_proc, &proc), 0);
             ASSERT_EQ(core_audio::AudioDeviceStart(device, proc), 0);
             clock->advance(10ms);
         },
         [&] {
             std::unique_lock lock(held_proc.mutex);
             return held_proc.changed.wait_for(lock, 10s, [&] { return held_proc.entered; });
         },
         [&] {
             std::lock_guard lock(held_proc.mutex);
             held_proc.released = true;
             held_proc.changed.notify_all();
         },
         [&] {
             const auto record = host().media().io_procs().at(0);
             return record.stopping || !record.started;
         },
         [&] { EXPECT_EQ(core_audio::AudioDeviceStop(device, proc), 0); },
         [&] {
             std::lock_guard lock(held_proc.mutex);
             return static_cast<std::size_t>(held_proc.calls);
         },
         101},
        // Audio buffers ending at 10, 20, .. 1,000 ms; the frame at 0 ms, and of those a second late only the
        // 8 the stream's queue keeps, at 650, 700, .. 1,000 ms.
        {"window stream with its audio",
         [&] {
             stream = start_window_stream(41, 320, 180, 1, 20, held_output, {sck::OutputType::screen, sck::OutputType::audio});
         },
         [&] { return held_output->wait_entered(); },
         [&] { held_output->release(); },
         [&] {
             const auto record = host().media().streams().at(0);
             return record.stopping || !record.capturing;
         },
         [&] { stop_stream(stream); },
         [&] { return held_output->collected->frames().size() + held_output->collected->audio().size(); },
         1 + 8 + 100},
    };
    // The thread stays inside a callback: advancing time does not wait for it to come back.
    clock->set_settle_limit(100ms);
    start_thread();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.start();
        ASSERT_TRUE(c.wait_entered());
        // A second passes while the host's thread is held up.
        clock->advance(1s);

        std::thread program_thread([&] { c.stop(); });
        // Let the host go on once the stop has taken hold, whether it waits for the host or not.
        const bool taken = runtime::wait_until([&] { return c.stop_taken(); });
        c.release();
        program_thread.join();
        ASSERT_TRUE(taken);
        EXPECT_EQ(c.delivered(), c.due_before_stop);
        clock->advance(100ms);
        EXPECT_EQ(c.delivered(), c.due_before_stop) << "delivered after the stop";
    }
    EXPECT_EQ(core_audio::AudioDeviceDestroyIOProcID(device, proc), 0);
}

TEST_F(DeliveryThread, AppliesScenarioStepsAtTheirTimeAndEndsWhenToldEvenBeforeItStarts) {
    start_thread();
    Scenario scenario;
    scenario.at(300ms).spawn({.pid = 800, .bundle_id = "com.microsoft.teams2"}).at(700ms).exit(800);
    host().play(scenario);
    ASSERT_TRUE(clock->settle());
    EXPECT_EQ(clock->waiting_threads(), 1u);
    clock->advance(299ms);
    EXPECT_EQ(host().steps_pending(), 2u);
    clock->advance(1ms);
    EXPECT_EQ(host().steps_pending(), 1u);
    clock->advance(400ms);
    EXPECT_EQ(host().steps_pending(), 0u);
    EXPECT_EQ(clock->waiting_threads(), 0u);

    // Ended before its loop begins, a thread returns at once instead of waiting for a change.
    host().media().end_deliveries();
    ASSERT_TRUE(thread->join());
    thread.reset();
    auto late = runtime::spawn_thread("late-deliveries", clock, [this] { host().media().deliver_until_ended(); });
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->join());
}

}  // namespace
}  // namespace tandrel::platform::sim::testing
