#include "diagnostics/capture.hpp"
#include "prompt_fixture.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tandrel::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The whole road on the detection thread: the simulated host's call application takes the microphone, the
// tick decides with the policy, the prompt offers it, and the page's command asks for the recording. Virtual
// time moves on another thread while the test thread serves the main thread's work (the tray's changes
// run there).
class PromptRoad : public ::testing::Test {
protected:
    PromptRoad() : shell_({.signed_in = true, .first_view = TrayView::Idle{}, .detection = true}) {}

    // One second of virtual time, moved on another thread while this one serves the main thread; the
    // clock returns once the woken tick is waiting again.
    void second() {
        std::atomic<bool> finished{false};
        std::thread advancer([&] {
            shell_.clock->advance(1s);
            finished = true;
        });
        shell_.backend->pump_until([&] { return finished.load(); });
        advancer.join();
        shell_.backend->pump();
    }
    bool run_until(const std::function<bool()>& done, int limit_s = 30) {
        for (int i = 0; i < limit_s && !done(); ++i) second();
        return done();
    }
    std::size_t outcomes() {
        std::lock_guard lock(shell_.prompt().outcomes_mutex);
        return shell_.prompt().outcomes.size();
    }

    testing::PromptApp shell_;
};

TEST_F(PromptRoad, ACallIsOfferedAndRecordAsksTheEngineForIt) {
    std::vector<std::string> requests;
    shell_.handle().listen("record-requested", [&](const shell::Event& event) { requests.push_back(event.payload.dump()); });
    platform::sim::Scenario scenario;
    scenario.at(0s).spawn({.pid = 700, .bundle_id = "us.zoom.xos"});
    scenario.at(2500ms).start_input(700);
    shell_.host->play(scenario);

    diagnostics::Capture capture;
    ASSERT_TRUE(run_until([&] { return *shell_.panel()->is_visible(); }));
    EXPECT_THAT(capture.lines(),
                ElementsAre("detection: us.zoom.xos took the microphone", "detection: us.zoom.xos prompt Show"));
    EXPECT_EQ(describe(shell_.tray().view()), "Call(us.zoom.xos)");
    EXPECT_THAT(shell_.page_events(), ElementsAre(R"(prompt-view {"kind":"detected","appName":"Zoom","appId":"us.zoom.xos"})"));
    EXPECT_TRUE(call_on_microphone(shell_.handle()));

    // "Record video" on the page.
    EXPECT_TRUE(shell_.call("prompt_record", {{"appId", "us.zoom.xos"}, {"kind", "video"}}).ok);
    EXPECT_THAT(requests, ElementsAre(R"({"appId":"us.zoom.xos","kind":"video"})"));
    EXPECT_FALSE(*shell_.panel()->is_visible());
}

TEST_F(PromptRoad, DontAskForWebexSilencesBothOfItsApplications) {
    platform::sim::Scenario scenario;
    scenario.at(0s).spawn({.pid = 800, .bundle_id = "Cisco-Systems.Spark"});
    scenario.at(500ms).start_input(800);
    shell_.host->play(scenario);
    diagnostics::Capture capture;
    ASSERT_TRUE(run_until([&] { return *shell_.panel()->is_visible(); }));
    EXPECT_TRUE(shell_.call("prompt_silence", {{"appId", "Cisco-Systems.Spark"}}).ok);
    EXPECT_EQ(describe(shell_.tray().view()), "Idle");

    // The other Webex application takes the microphone too: neither is offered.
    shell_.host->add_process({.pid = 801, .bundle_id = "com.cisco.webexmeetingsapp"});
    shell_.host->start_input(801);
    ASSERT_TRUE(run_until([&] { return outcomes() == 2; }, 3));
    EXPECT_THAT(capture.lines(),
                ElementsAre("detection: Cisco-Systems.Spark took the microphone", "detection: Cisco-Systems.Spark prompt Show",
                            "detection: com.cisco.webexmeetingsapp took the microphone",
                            "detection: Cisco-Systems.Spark prompt Held(Silenced)",
                            "detection: com.cisco.webexmeetingsapp prompt Held(Silenced)"));
    EXPECT_FALSE(*shell_.panel()->is_visible());
    EXPECT_EQ(load_settings(shell_.prompt().app_dir).silenced,
              (std::vector<std::string>{"Cisco-Systems.Spark", "com.cisco.webexmeetingsapp"}));
}

}  // namespace
}  // namespace tandrel::ui
