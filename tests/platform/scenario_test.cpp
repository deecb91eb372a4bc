/*
 * Plays timed scripts of host actions against a simulated host and checks when their effects show.
 * A script is either chained together in code or parsed from JSON by read_scenario, and Host::play
 * takes both. The host runs on a virtual clock, so a step falls due only when the test advances
 * time, and its edge can be checked to the millisecond. Input that cannot be played comes back as
 * an error whose text is checked, and for files that text also names the path.
 */
#include "platform/sim/host.hpp"
#include "platform/sim/scenario.hpp"

#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace tandrel::platform::sim {
namespace {

using namespace std::chrono_literals;

// Keeps the order in which the host lists its windows; the ElementsAre checks below depend on that
// order as well as on the ids.
std::vector<std::uint32_t> window_ids(const Host& host) {
    std::vector<std::uint32_t> ids;
    for (const auto& w : host.windows()) ids.push_back(w.window_id);
    return ids;
}

TEST(Scenario, ActionsTakeEffectAtTheirTimeOnTheHostClock) {
    auto clock = runtime::VirtualClock::create();
    ScopedHost host{clock};
    Scenario scenario;
    // The step for 1 s is added before those for 0 s, so playback has to go by time and not by the
    // order of the calls. Within 0 s the process is spawned before the window it owns.
    scenario.at(1s).open_window({.window_id = 2, .owner_pid = 700, .width = 800, .height = 600});
    scenario.at(0s)
        .spawn({.pid = 700, .bundle_id = "us.zoom.xos"})
        .open_window({.window_id = 1, .owner_pid = 700, .width = 800, .height = 600});
    scenario.at(4s).close_window(1).at(6s).exit(700);
    host->play(scenario);

    // Steps at 0 s have taken effect once play returns, without any advance of the clock.
    EXPECT_THAT(window_ids(*host), ::testing::ElementsAre(1u));
    // One millisecond short of the step at 1 s nothing may change. The advances then add up to 1
    // s, 4 s and 6 s, the times of the remaining steps.
    clock->advance(999ms);
    EXPECT_THAT(window_ids(*host), ::testing::ElementsAre(1u));
    clock->advance(1ms);
    EXPECT_THAT(window_ids(*host), ::testing::ElementsAre(1u, 2u));
    clock->advance(3s);
    EXPECT_THAT(window_ids(*host), ::testing::ElementsAre(2u));
    clock->advance(2s);
    EXPECT_THAT(window_ids(*host), ::testing::IsEmpty());  // its process exited
    EXPECT_EQ(host->steps_pending(), 0u);
}

TEST(ScenarioJson, ReadsEveryAction) {
    // The steps are written in order of time, and those sharing a time are expected to keep their
    // written order, so the indexes used below are positions in this list, counted from 0.
    auto document = json::parse_strict(R"({"steps": [
        {"at": 0, "spawn": {"pid": 700, "bundle_id": "us.zoom.xos"}},
        {"at": 0, "spawn": {"pid": 701, "parent": 700, "responsible": 700, "bundle_id": "us.zoom.CptHost",
                            "application": false}},
        {"at": 0, "add_device": {"uid": "Mic", "name": "Microphone", "input_channels": 1, "sample_rate": 44100}},
        {"at": 0, "add_device": {"uid": "Speakers", "output": true}},
        {"at": 0, "default_input": "Mic"},
        {"at": 0, "default_output": "Speakers"},
        {"at": 2, "start_input": 701},
        {"at": 3.5, "open_window": {"window_id": 41, "owner_pid": 700, "title": "Zoom Meeting", "width": 1280,
                                    "height": 720}},
        {"at": 4, "resize_window": {"window_id": 41, "width": 640, "height": 360}},
        {"at": 4, "show_window": {"window_id": 41, "on_screen": false}},
        {"at": 5, "close_window": 41},
        {"at": 6, "stop_input": 701},
        {"at": 6, "default_input": null},
        {"at": 7, "remove_device": "Mic"},
        {"at": 8, "exit": 700}
    ]})");
    ASSERT_TRUE(document);
    auto scenario = read_scenario(*document);
    ASSERT_TRUE(scenario) << scenario.error().message;
    const auto steps = scenario->ordered_steps();
    ASSERT_EQ(steps.size(), 15u);
    // Fractions of a second survive reading: 3.5 becomes 3,500 ms and is not cut to whole seconds.
    EXPECT_EQ(steps[7].at, 3500ms);
    const auto& window = std::get<action::OpenWindow>(steps[7].action).window;
    EXPECT_EQ(window.title, "Zoom Meeting");
    EXPECT_EQ(window.width, 1280);
    const auto& helper = std::get<action::Spawn>(steps[1].action).process;
    EXPECT_EQ(helper.responsible, 700);
    EXPECT_FALSE(helper.application);
    EXPECT_EQ(std::get<action::AddDevice>(steps[2].action).device.input_streams.at(0).sample_rate, 44100);
    // A JSON null is a real action that clears the default input, kept as an empty uid, and
    // differs from a step that has no action.
    EXPECT_EQ(std::get<action::SetDefaultInput>(steps[12].action).uid, std::nullopt);

    auto clock = runtime::VirtualClock::create();
    ScopedHost host{clock};
    host->play(*scenario);
    // Two seconds cover the steps at 0 and the start of input at 2. The microphone's removal at 7
    // and the exit at 8 are still ahead, so both lookups must succeed.
    clock->advance(2s);
    EXPECT_TRUE(host->process_object(701).has_value());
    EXPECT_TRUE(host->device_id("Mic").has_value());
}

TEST(ScenarioJson, RefusesWhatItCannotPlay) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Each text is valid JSON, so the refusal must come from read_scenario. The expected errors
    // are fragments, matched anywhere in the message.
    const Case cases[] = {
        {R"({"steps": [{"at": 1}]})", "the step has no action"},
        {R"({"steps": [{"at": 1, "exit": 5, "start_input": 5}]})", "a step has one action"},
        {R"({"steps": [{"at": -1, "exit": 5}]})", "\"at\" must be a number of seconds from 0"},
        {R"({"steps": [{"at": 1, "exit": 5, "later": true}]})", "unknown key \"later\""},
        {R"({"steps": [{"at": 1, "spawn": {"bundle_id": "x"}}]})", "missing key \"pid\""},
        {R"({"steps": [{"at": 1, "exit": "five"}]})", "\"exit\""},
        {R"({"step": []})", "missing key \"steps\""},
    };
    for (const auto& c : cases) {
        auto document = json::parse_strict(c.text);
        ASSERT_TRUE(document) << c.text;
        auto scenario = read_scenario(*document);
        ASSERT_FALSE(scenario) << c.text;
        EXPECT_THAT(scenario.error().message, ::testing::HasSubstr(c.error)) << c.text;
    }
}

TEST(ScenarioJson, FilesNameThemselvesInErrors) {
    testing::TempDir dir;
    {
        // Each temporary stream is closed at the end of its statement, so the contents are on disk
        // before the file is read back.
        std::ofstream(dir / "good.json") << R"({"steps": [{"at": 0, "spawn": {"pid": 9}}]})";
        // The key "steps" appears twice here, and the file must be refused rather than one of the
        // two lists being chosen.
        std::ofstream(dir / "bad.json") << R"({"steps": [{"at": 0, "exit": 1}, {"at": 0, "exit": 1}], "steps": []})";
    }
    EXPECT_TRUE(read_scenario_file(dir / "good.json"));
    auto bad = read_scenario_file(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, ::testing::StartsWith("could not read the scenario " + (dir / "bad.json").string()));
    auto missing = read_scenario_file(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, ::testing::HasSubstr("could not open the scenario"));
}

}  // namespace
}  // namespace tandrel::platform::sim
