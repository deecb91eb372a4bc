#pragma once

// Counts of platform objects that were created and not yet released (strings, completion blocks, ...), so
// a test can show that the code under test released everything it was handed. Counts are process-wide:
// they outlive any one simulated host, which lets a test look after its host is gone.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace tandrel::platform {

// One kind of object. Create each as a function-local static; it registers itself on first use.
class LiveCounter {
public:
    explicit LiveCounter(std::string kind);
    LiveCounter(const LiveCounter&) = delete;
    LiveCounter& operator=(const LiveCounter&) = delete;

    void created() { count_.fetch_add(1, std::memory_order_relaxed); }
    void released() { count_.fetch_sub(1, std::memory_order_relaxed); }
    std::int64_t count() const { return count_.load(std::memory_order_relaxed); }
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
    std::atomic<std::int64_t> count_{0};
};

// Kinds with objects still alive, by kind; empty when everything was released.
std::map<std::string, std::int64_t> live_objects();

}  // namespace tandrel::platform
