#pragma once

// Managed state: one shared object per type, registered once and looked up by type from commands, tasks and
// callbacks for the rest of the run. Each object guards its own fields; the registry only guards the map.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace tandrel::shell {

namespace detail {
std::string readable_type_name(const std::type_info& type);
// A lookup before registration is a broken invariant: it prints the shell's message and aborts.
[[noreturn]] void state_missing(const std::type_info& type);
}  // namespace detail

class StateRegistry {
public:
    // Registers `value` as the object of type T. The first registration wins: a later one for the same type
    // is dropped and answers false.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        if (!value) return false;
        std::lock_guard lock(mutex_);
        return objects_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    // The registered object of type T, or null when none is.
    template <typename T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto found = objects_.find(std::type_index(typeid(T)));
        if (found == objects_.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    // The registered object of type T; aborts with "state() called before manage() for {}" when none is.
    template <typename T>
    std::shared_ptr<T> get() const {
        auto object = try_get<T>();
        if (!object) detail::state_missing(typeid(T));
        return object;
    }

    // Drops every object (at shutdown); the objects are released outside the lock.
    void clear() {
        std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(objects_);
        }
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace tandrel::shell
