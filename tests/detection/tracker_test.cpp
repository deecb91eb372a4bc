/*
 * Feeds a MicTracker scripted sightings at chosen instants and compares the events it returns, so
 * nothing here waits on a real clock. The rows of a script go to one tracker in turn, so each row
 * builds on what the earlier ones left held. Returned events are flattened into one string and
 * compared whole, which makes their order part of the check.
 */
#include "detection/tracker.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::detection::tracker {
namespace {

using namespace std::chrono_literals;

const apps::CallApp* app(std::string_view id) { return apps::call_app_by_id(id); }

std::string text(const std::vector<MicEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!out.empty()) out += ' ';
        out += e.kind == MicEvent::Kind::Took ? "Took:" : "LetGo:";
        out += e.app->id;
    }
    return out;
}

// One row per tick: seconds since the start, the applications seen, the events expected.
struct Tick {
    double at;
    std::vector<std::string_view> seen;
    std::string events;
};

void play(const std::vector<Tick>& ticks) {
    MicTracker tracker;
    const runtime::Instant start{};
    for (const auto& tick : ticks) {
        std::vector<const apps::CallApp*> seen;
        for (auto id : tick.seen) seen.push_back(app(id));
        const auto now = start + std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(tick.at));
        EXPECT_EQ(text(tracker.observe(now, seen)), tick.events) << "at " << tick.at << " s";
    }
}

TEST(MicTracker, TakesOnFirstSightAndLetsGoOnlyAfterMoreThanTheGrace) {
    play({
        {0, {"us.zoom.xos", "us.zoom.xos"}, "Took:us.zoom.xos"},  // two processes, one event
        {1, {}, ""},
        {2, {}, ""},  // exactly 2 s: still held
        {3, {}, "LetGo:us.zoom.xos"},
        {4, {}, ""},
    });
}

// The grace runs from the last sighting, not the first: seen again at 2 s, the application is
// still held at 4 s, exactly 2 s later, and goes at 4.5 s.
TEST(MicTracker, AShortGapIsNoLetGo) {
    play({
        {0, {"us.zoom.xos"}, "Took:us.zoom.xos"},
        {1.5, {}, ""},
        {2, {"us.zoom.xos"}, ""},
        {4, {}, ""},
        {4.5, {}, "LetGo:us.zoom.xos"},
    });
}

TEST(MicTracker, OrdersTookBeforeLetGoAndLetGoById) {
    play({
        {0, {"us.zoom.xos", "com.microsoft.teams2"}, "Took:us.zoom.xos Took:com.microsoft.teams2"},
        {3, {"com.apple.FaceTime"}, "Took:com.apple.FaceTime LetGo:com.microsoft.teams2 LetGo:us.zoom.xos"},
    });
}

TEST(MicTracker, ASightingLaterThanNowCountsAsFresh) {
    MicTracker tracker;
    const runtime::Instant t0{std::chrono::seconds(100)};
    (void)tracker.observe(t0, {app("us.zoom.xos")});
    // The clock steps back behind the last sighting, so its age is -10 s; that must not be taken
    // for an absence longer than the grace.
    EXPECT_EQ(text(tracker.observe(t0 - 10s, {})), "");
    EXPECT_TRUE(tracker.holds("us.zoom.xos"));
}

}  // namespace
}  // namespace tandrel::detection::tracker
