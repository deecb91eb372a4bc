#include "shell/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace tandrel::shell {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

ListenerId EventBus::listen(std::string name, EventListener listener, bool once) {
    std::lock_guard lock(mutex_);
    ListenerId id = next_id_++;
    entries_.push_back(Entry{id, std::move(name), std::make_shared<EventListener>(std::move(listener)), once});
    return id;
}

void EventBus::unlisten(ListenerId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

void EventBus::clear() {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(entries_);
    }
}

std::size_t EventBus::dispatch(const Event& event) {
    std::vector<std::shared_ptr<EventListener>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.name == event.name) targets.push_back(entry.listener);
        }
        std::erase_if(entries_, [&](const Entry& entry) { return entry.once && entry.name == event.name; });
    }
    for (const auto& listener : targets) {
        // A listener's failure must not stop the others or escape into the emitter.
        try {
            (*listener)(event);
        } catch (const std::exception& e) {
            std::fputs(fmt::format("listener of {} failed: {}\n", event.name, e.what()).c_str(), stderr);
        } catch (...) {
            std::fputs(fmt::format("listener of {} failed\n", event.name).c_str(), stderr);
        }
    }
    return targets.size();
}

}  // namespace tandrel::shell
