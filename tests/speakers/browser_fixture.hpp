#pragma once

// A simulated Mac with a browser: the process table knows Chrome, the accessibility host holds its
// windows, and the program is trusted. Time is virtual. At the end every accessibility value the code under
// test was handed must have been released.

#include "platform/host_accessibility.hpp"
#include "platform/live_objects.hpp"
#include "platform/sim/accessibility_host.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/meet_page.hpp"
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tandrel::testing {

inline constexpr const char* kChrome = "com.google.Chrome";
inline constexpr std::int32_t kChromePid = 900;

class BrowserFixture : public ::testing::Test {
protected:
    BrowserFixture() {
        host->add_process({.pid = kChromePid, .bundle_id = kChrome});
        ax->set_trusted(true);
    }
    ~BrowserFixture() override {
        EXPECT_TRUE(platform::live_objects().empty()) << "accessibility values left unreleased";
    }

    platform::sim::MeetPage meet(const std::vector<platform::sim::MeetTile>& tiles,
                                 platform::sim::MeetPageShape shape = {.window_id = 41}) {
        return platform::sim::MeetPage::build(*ax, kChromePid, shape, tiles);
    }

    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    runtime::ClockScope clock_scope{clock};
    platform::sim::ScopedHost host{clock};
    std::shared_ptr<platform::sim::AccessibilityHost> ax = std::make_shared<platform::sim::AccessibilityHost>(clock);
    platform::AccessibilityInstallation installed{ax};
};

}  // namespace tandrel::testing
