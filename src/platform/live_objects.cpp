/*
 * Adds up the counts of all registered counters by kind, behind one mutex.
 */
#include "platform/live_objects.hpp"

#include <mutex>
#include <vector>

namespace tandrel::platform {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<const LiveCounter*> counters;
};

Registry& registry() {
    // Built on first use, so counters made during static initialisation find it ready.
    static Registry instance;
    return instance;
}

}  // namespace

LiveCounter::LiveCounter(std::string kind) : kind_(std::move(kind)) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The bare pointer is never removed, so a counter must outlive every later live_objects call.
    r.counters.push_back(this);
}

std::map<std::string, std::int64_t> live_objects() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::map<std::string, std::int64_t> alive;
    for (const auto* counter : r.counters) {
        if (const auto n = counter->count(); n != 0) alive[counter->kind()] += n;
    }
    return alive;
}

}  // namespace tandrel::platform
