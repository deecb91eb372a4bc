#pragma once

// Application events: emitted to one window's page, or to every page and every native listener.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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
    void unlisten(ListenerId id);
    // Calls every listener of the event's name; answers how many were called.
    std::size_t dispatch(const Event& event);
    void clear();

private:
    struct Entry {
        ListenerId id;
        std::string name;
        std::shared_ptr<EventListener> listener;
        bool once;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    ListenerId next_id_ = 1;
};

}  // namespace tandrel::shell
