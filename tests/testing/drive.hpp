#pragma once

// Driving a virtual clock from a test: time moves on only while the system under test has nothing in
// flight (its `quiet`), so no timer falls due while a request is between client and service.

#include <chrono>
#include <functional>

namespace tandrel::testing {

// Advances `clock` by `step` whenever `quiet` holds, until `done` holds; gives up after `real_limit` of
// real time and answers `done` as it then stands.
template <typename VirtualClock>
bool drive_until(VirtualClock& clock, const std::function<bool()>& quiet, const std::function<bool()>& done,
                 std::chrono::nanoseconds step, std::chrono::milliseconds real_limit) {
    const auto deadline = std::chrono::steady_clock::now() + real_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        if (quiet()) clock.advance(step);
    }
    return true;
}

}  // namespace tandrel::testing
