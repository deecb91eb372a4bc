#pragma once

// Application events: emitted to one window's page, or to every page and every native listener.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tandrel::shell {

struct Event {
    std::string name;
    nlohmann::ordered_json payload;
};

using EventListener = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// Event names are made of letters, digits and "-", "/", ":", "_" ("record-requested").
bool valid_event_name(std::string_view name);

// The native listeners of application events. Listeners are called on the emitting thread, outside the
// registry's lock, so a listener may listen or unlisten itself.
class EventBus {
public:
    ListenerId listen(std::string name, EventListener listener, bool once = false);
    // Once it returns the listener is never called again and no call of it is still running, so the caller
    // may release what the listener uses. Called from inside the listener, it does not wait for that call.
    void unlisten(ListenerId id);
    // Calls every listener of the event's name; answers how many were called.
    std::size_t dispatch(const Event& event);
    void clear();

private:
    // One listener and the threads running it now; guarded by the bus's mutex.
    struct Slot {
        explicit Slot(EventListener listener) : listener(std::move(listener)) {}
        EventListener listener;
        std::vector<std::thread::id> running;
        bool removed = false;
    };
    struct Entry {
        ListenerId id;
        std::string name;
        std::shared_ptr<Slot> slot;
        bool once;
    };
    void call(const Entry& target, const Event& event);

    std::mutex mutex_;
    std::condition_variable call_ended_;
    std::vector<Entry> entries_;
    // Once-listeners taken out by a dispatch whose call has not ended yet; unlisten still waits for them.
    std::vector<Entry> firing_;
    ListenerId next_id_ = 1;
};

}  // namespace tandrel::shell
