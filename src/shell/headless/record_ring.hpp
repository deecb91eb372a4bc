#pragma once

// The last records of one kind that the headless backend keeps for tests to read. A program that runs for
// hours on the headless shell (status events ten times a second) must not grow without end, so only the
// newest `capacity` records stay; a test that needs more raises the capacity in the backend's options.
// Not locked: the owner guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace tandrel::shell::headless {

template <typename T>
class RecordRing {
public:
    explicit RecordRing(std::size_t capacity) : capacity_(capacity) {}

    void push(T record) {
        ++pushed_;
        if (capacity_ == 0) return;
        if (records_.size() == capacity_) records_.pop_front();
        records_.push_back(std::move(record));
    }
    std::vector<T> items() const { return std::vector<T>(records_.begin(), records_.end()); }
    // How many records were ever pushed: the kept ones are the last of them, so a reader that remembers the
    // count can tell which records are new to it and how many it missed.
    std::uint64_t pushed() const { return pushed_; }
    // The records, oldest first, for the owner to change in place.
    std::deque<T>& records() { return records_; }

private:
    std::size_t capacity_;
    std::uint64_t pushed_ = 0;
    std::deque<T> records_;
};

}  // namespace tandrel::shell::headless
