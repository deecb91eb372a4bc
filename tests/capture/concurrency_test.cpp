// Capture callbacks run on the system's threads while the session starts and stops capture: these tests
// deliver media from a thread of their own while the test thread stops, and run under ThreadSanitizer.

#include "capture/audio_capture.hpp"
#include "capture/recording_sink.hpp"
#include "capture/video_capture.hpp"
#include "platform/live_objects.hpp"
#include "platform/sim/host.hpp"
#include "runtime/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace tandrel::capture {
namespace {

namespace sim = ::tandrel::platform::sim;
namespace sck = ::tandrel::platform::sck;
using records::AudioSource;
using sim::Operation;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Holds the first microphone block until released, so that a callback is in flight on demand.
class HoldingSink final : public records::CaptureSink {
public:
    bool wants_video() override { return true; }
    void video(records::I420Frame, std::int64_t) override {}
    void audio(records::AudioSource source, std::int64_t, std::vector<float>) override {
        // Application audio is let through at once; only the microphone's callback is to be
        // caught.
        if (source != records::AudioSource::Mic) return;
        std::unique_lock lock(mutex_);
        // Later microphone blocks pass freely. The flag is set before the wait, which gives up the
        // mutex and could let another callback in.
        if (held_once_) return;
        held_once_ = true;
        entered_ = true;
        changed_.notify_all();
        // The wait gives up the mutex, so release() can take it. The condition is checked first,
        // so a release that came earlier is not missed.
        changed_.wait(lock, [&] { return released_; });
    }
    void failed(std::string) override {}

    // Returns at once when a block is already held, so it does not matter which thread gets there
    // first.
    void wait_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_once_ = false;
    bool entered_ = false;
    bool released_ = false;
};

// Offers one application with both audio and a window, plus a microphone, so that either kind of
// capture can start. Media flows only while a test runs the driver thread.
class CaptureConcurrency : public ::testing::Test {
protected:
    CaptureConcurrency() {
        host->set_screen({.granted = true});
        host->add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
        host->register_audio(700);
        host->open_window({.window_id = 41, .owner_pid = 700, .title = "Zoom Meeting", .width = 320, .height = 180});
        host->add_device({.uid = "BuiltInMic", .name = "Microphone", .input_streams = {sim::float_stereo_format(48'000, 1)}});
        host->set_default_input("BuiltInMic");
        host->media().set_voice(700, sim::Voice::tone(440));
        host->media().set_device_voice("BuiltInMic", sim::Voice::tone(880));
    }
    void TearDown() override {
        // The host is destroyed before the check, because what it holds would still count as
        // alive.
        host_.reset();
        EXPECT_THAT(::tandrel::platform::live_objects(), IsEmpty());
    }
    // Delivers media on its own thread until stopped, moving virtual time as it goes.
    std::thread driver(std::atomic<bool>& stop) {
        return std::thread([this, &stop] {
            // The fixture opened its scope on the test's thread; this thread opens one on the same
            // clock for itself.
            runtime::ClockScope scope{clock};
            while (!stop.load()) {
                clock->advance(10ms);
                host->media().pump();
            }
        });
    }

    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    runtime::ClockScope clock_scope{clock};
    std::optional<sim::ScopedHost> host_{std::in_place, clock};
    sim::Host* host = &**host_;
};

TEST_F(CaptureConcurrency, StoppingTheMicrophoneWaitsForItsCallbackInFlight) {
    auto sink = std::make_shared<HoldingSink>();
    auto started = capture::start_audio_capture(std::string("us.zoom.xos"), sink);
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    std::atomic<bool> stop_driver{false};
    auto delivering = driver(stop_driver);
    // From here on a microphone callback is inside the sink and stays there until release().
    sink->wait_entered();

    std::atomic<int> stops_begun{0};
    // The observer hears of a stop as it begins, while calls_of does not list it yet. The checks
    // below need both to tell a stop that is waiting from one that has finished.
    host->media().set_call_observer([&](Operation operation) {
        if (operation == Operation::device_stop) ++stops_begun;
    });
    std::atomic<bool> stopped{false};
    // The stop needs a thread of its own, since it blocks until the test's thread releases the
    // callback.
    std::thread stopper([&] {
        std::move(std::get<CaptureHandle>(started)).stop();
        stopped = true;
    });
    ASSERT_TRUE(runtime::wait_until([&] { return stops_begun.load() >= 1; }));
    // The microphone's stop has begun and cannot end while its callback is held.
    EXPECT_FALSE(stopped.load());
    EXPECT_THAT(host->calls_of(Operation::device_stop), IsEmpty());
    // Must come before the join: the stopper waits for the held callback, and joining first would
    // never end.
    sink->release();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    // The driver ends only after the stop, so media was being delivered during all of it.
    stop_driver = true;
    delivering.join();
    host->media().set_call_observer(nullptr);
    for (const auto& p : host->media().io_procs()) EXPECT_FALSE(p.alive);
}

TEST_F(CaptureConcurrency, AudioAndVideoCapturesStopWhileMediaKeepsArriving) {
    // Each round starts both captures anew and gives the threads another chance to meet in a
    // different order.
    for (int round = 0; round < 3; ++round) {
        auto sink = std::make_shared<testing::RecordingSink>();
        std::atomic<bool> stop_driver{false};
        auto delivering = driver(stop_driver);
        auto audio = capture::start_audio_capture(std::string("us.zoom.xos"), sink);
        auto video = capture::start_window_capture("us.zoom.xos", sink);
        ASSERT_TRUE(std::holds_alternative<CaptureHandle>(audio));
        ASSERT_TRUE(std::holds_alternative<CaptureHandle>(video));
        // Makes sure that both captures are really delivering before they are stopped.
        ASSERT_TRUE(runtime::wait_until([&] { return sink->frames().size() >= 3 && sink->blocks().size() >= 6; }));
        // The system failing the stream while the session stops it: at most one failure, never a crash.
        std::thread failing([&] {
            host->media().stop_streams_with_error("gone", {sck::Error::Kind::system, "x", 1, "gone"});
        });
        std::move(std::get<CaptureHandle>(video)).stop();
        std::move(std::get<CaptureHandle>(audio)).stop();
        // The failing thread is joined before the sink is checked, so a late failure is counted
        // too.
        failing.join();
        stop_driver = true;
        delivering.join();
        // There is no failure when the stop wins the race and one when the error gets in first;
        // two would mean it was reported twice.
        EXPECT_LE(sink->failures().size(), 1u);
    }
}

}  // namespace
}  // namespace tandrel::capture
