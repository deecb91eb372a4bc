#pragma once

// The simulated host's capture side: what processes and microphones sound like (sounds.hpp), screen capture
// (screen_capture.hpp) and CoreAudio's hardware (audio_hardware.hpp), reached as `host->media()`.
//
//   host->media().set_voice(700, sim::Voice::tone(440));       // the call plays A4
//   host->media().set_device_voice("BuiltInMic", sim::Voice::tone(1000));
//   ... start capture ...
//   clock->advance(10ms); host->media().pump();                // delivers what is due, on this thread
//
// pump() delivers, in time order, every frame, audio buffer and IO cycle that is due by the clock's
// current time, with the time stamps of their due times. It may run on any thread, also on a thread of its
// own while the code under test starts and stops capture; callbacks are called with no lock held.
// deliver_until_ended() is that thread's loop: it sleeps until the next item is due. A thread that falls
// behind (a loaded machine) delivers late and skips no audio (a stream's frames only beyond its queue's
// depth, as screen capture keeps no older pictures for an output that is behind): stopping a stream or an IO procedure waits until it
// has handed over what fell due before the stop, as a device's buffers hold what it captured. Audio buffers
// and IO cycles carry the instant of their first sample, frames their own.

#include "platform/sim/audio_hardware.hpp"
#include "platform/sim/core.hpp"
#include "platform/sim/screen_capture.hpp"
#include "platform/sim/sounds.hpp"

#include <functional>

namespace tandrel::platform::sim {

class MediaHost : public Sounds, public ScreenCapture, public AudioHardware {
public:
    MediaHost(Core& core, Processes& processes, Windows& windows, Permissions& permissions, AudioObjects& objects);
    MediaHost(const MediaHost&) = delete;
    MediaHost& operator=(const MediaHost&) = delete;

    // Called on the calling thread, with no lock held, as each CoreAudio hardware call begins.
    void set_call_observer(std::function<void(Operation)> observer) { core_.set_call_observer(std::move(observer)); }

    void pump() { core_.pump(); }
    // Delivers as things fall due, on the calling thread, until end_deliveries() (see Core).
    void deliver_until_ended() { core_.deliver_until_ended(); }
    void end_deliveries() { core_.end_deliveries(); }

    using ScreenCapture::fail_every;
    using ScreenCapture::fail_next;

private:
    Core& core_;
};

}  // namespace tandrel::platform::sim
