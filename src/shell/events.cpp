/*
 * Keeps the native listeners and runs them on the emitting thread. dispatch copies the matching
 * entries under the lock and marks their slots as running, then call runs them one by one with the
 * lock released. The copies share their Slot with the registry, so a removal made meanwhile is
 * seen before the listener starts, and unlisten can wait until call has taken its thread off the
 * slot's list.
 */
#include "shell/events.hpp"
#include "diagnostics/diagnostics.hpp"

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
    entries_.push_back(Entry{id, std::move(name), std::make_shared<Slot>(std::move(listener)), once});
    return id;
}

void EventBus::unlisten(ListenerId id) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Slot> slot;
    auto matches = [id](const Entry& entry) { return entry.id == id; };
    if (auto found = std::find_if(entries_.begin(), entries_.end(), matches); found != entries_.end()) {
        slot = found->slot;
        // Only the entry goes away here; a dispatch under way still holds the slot, and the
        // removed flag set below stops a call not yet begun.
        entries_.erase(found);
    } else if (auto firing = std::find_if(firing_.begin(), firing_.end(), matches); firing != firing_.end()) {
        slot = firing->slot;
    } else {
        return;
    }
    slot->removed = true;
    const auto self = std::this_thread::get_id();
    // The caller's own thread is left out, or a listener removing itself would wait forever. With
    // A and B running, a call from A waits only for B.
    call_ended_.wait(lock, [&] {
        return std::all_of(slot->running.begin(), slot->running.end(), [&](std::thread::id t) { return t == self; });
    });
}

void EventBus::clear() {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        // Swapping lets the entries be destroyed after the lock is released. Unlike unlisten, this
        // does not wait for running calls.
        dropped.swap(entries_);
        for (auto& entry : dropped) entry.slot->removed = true;
    }
}

void EventBus::call(const Entry& target, const Event& event) {
    bool removed;
    {
        std::lock_guard lock(mutex_);
        // Unlistened meanwhile, by an earlier listener of this event or on another thread.
        removed = target.slot->removed;
    }
    if (!removed) {
        // A listener's failure must not stop the others or escape into the emitter.
        try {
            target.slot->listener(event);
        } catch (const std::exception& e) {
            diagnostics::write("listener of {} failed: {}", event.name, e.what());
        } catch (...) {
            diagnostics::write("listener of {} failed", event.name);
        }
    }
    {
        std::lock_guard lock(mutex_);
        auto& running = target.slot->running;
        // Done even when the listener was skipped, since dispatch counted it. Only one occurrence
        // is erased: a nested dispatch can list the same thread twice.
        running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
        if (target.once) std::erase_if(firing_, [&](const Entry& entry) { return entry.id == target.id; });
    }
    call_ended_.notify_all();
}

std::size_t EventBus::dispatch(const Event& event) {
    std::vector<Entry> targets;
    {
        std::lock_guard lock(mutex_);
        const auto self = std::this_thread::get_id();
        for (const auto& entry : entries_) {
            if (entry.name != event.name) continue;
            // Counted as running from here, so an unlisten on another thread waits even for a call that
            // has not begun yet.
            entry.slot->running.push_back(self);
            targets.push_back(entry);
            if (entry.once) firing_.push_back(entry);
        }
        // Removed under the same lock that collected them, so no second dispatch can pick up a
        // once-listener.
        std::erase_if(entries_, [&](const Entry& entry) { return entry.once && entry.name == event.name; });
    }
    for (const auto& target : targets) call(target, event);
    return targets.size();
}

}  // namespace tandrel::shell
