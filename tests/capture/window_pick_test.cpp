/*
 * Table-driven checks of how one window is chosen for capture and when a running capture moves to
 * another. Titles are tested first, then the pick from a list, then CaptureState, which holds a
 * current window and is handed a fresh list. The functions under test take the window list and the
 * bundle id as arguments, so no real windows are needed. An empty optional means "no choice" in
 * the pick and "do not move" in the state.
 */
#include "capture/window_pick.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tandrel::capture::window_pick {
namespace {

constexpr const char* zoom = "us.zoom.xos";

// The defaults describe an on-screen window on layer 0 of the wanted application, so a case spells
// out just what it varies. The id comes first here but fifth in the braces below, which must
// follow WindowInfo's own order.
WindowInfo window(std::uint32_t id, std::string title, double width, double height, std::string bundle_id = zoom,
                  std::int32_t layer = 0, bool on_screen = true) {
    return WindowInfo{std::move(bundle_id), std::move(title), width, height, id, layer, on_screen};
}

TEST(CallTitles, MatchAfterFullUnicodeLowerCasing) {
    struct Case {
        const char* title;
        bool call;
    };
    // The bare "SLAC" plus Kelvin sign leaves no other word to match on, so lower-casing limited
    // to ASCII would fail it. "Tea ms" shows that spaces are not skipped.
    const Case cases[] = {
        {"Zoom Meeting", true},
        {"Meeting notes", true},       // inside a longer word
        {"zoomed view", true},
        {"FACETIME", true},
        {"Zoom \u2013 R\u00e9union", true},
        {"JITS\u0130", true},          // capital I with dot: lower-cases to i + combining dot
        {"SLAC\u212a huddle", true},   // Kelvin sign lower-cases to k
        {"SLAC\u212a", true},
        {"Settings", false},
        {"", false},
        {"Tea ms", false},
        {"M\u00e9et", false},          // an accented letter is another letter
    };
    for (const auto& c : cases) EXPECT_EQ(WindowInfo::looks_like_a_call(c.title), c.call) << c.title;
}

TEST(PickCallWindow, PrefersCallTitlesThenAreaThenTheLastOfEquals) {
    struct Case {
        const char* name;
        std::vector<WindowInfo> windows;
        std::optional<std::uint32_t> chosen;
    };
    // Both limits are inclusive and apply per side: 199 x 1000 is refused despite its area, while
    // 200 x 150 passes. 800 x 600 and 600 x 800 tie at 480,000, so the later one wins. Comparisons
    // with NaN are false, so a filter written as "reject if width < 200" would let the NaN window
    // through.
    const std::vector<Case> cases{
        {"a call-like title beats a larger window",
         {window(1, "Settings", 1600, 1000), window(2, "Team meeting", 800, 600)}, 2},
        {"between call-like titles the larger wins",
         {window(1, "Zoom Meeting", 800, 600), window(2, "Zoom", 1600, 1000)}, 2},
        {"equal windows: the later wins", {window(1, "Zoom", 800, 600), window(2, "Zoom", 600, 800)}, 2},
        {"equal plain windows: the later wins", {window(1, "a", 800, 600), window(2, "b", 800, 600), window(3, "c", 10, 10)}, 2},
        {"too narrow", {window(1, "Zoom", 199, 1000)}, std::nullopt},
        {"too low", {window(1, "Zoom", 1000, 149)}, std::nullopt},
        {"just large enough", {window(1, "Zoom", 200, 150)}, 1},
        {"another layer", {window(1, "Zoom", 1000, 1000, zoom, 3)}, std::nullopt},
        {"off screen", {window(1, "Zoom", 1000, 1000, zoom, 0, false)}, std::nullopt},
        {"another application", {window(1, "Zoom", 1000, 1000, "com.apple.Safari")}, std::nullopt},
        {"NaN size", {window(1, "Zoom", std::nan(""), 1000)}, std::nullopt},
        {"no windows", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto picked = pick_call_window(c.windows, zoom);
        // Stops the test on a mismatch, which makes dereferencing c.chosen below valid whenever
        // something was picked.
        ASSERT_EQ(picked.has_value(), c.chosen.has_value()) << c.name;
        if (picked) { EXPECT_EQ(picked->window_id, *c.chosen) << c.name; }
    }
}

TEST(NextTarget, LeavesAGoodWindowAndMovesFromAGoneOrShrunkenOne) {
    struct Case {
        const char* name;
        WindowInfo current;
        std::vector<WindowInfo> windows;
        std::optional<std::uint32_t> moved_to;
    };
    const auto best = window(2, "Zoom", 1920, 1080);
    // The share is measured on the listed size, not the stored one: with a stored 1 x 1, a listed
    // 400 x 1000 is exactly 0.4 of 1,000,000 and stays, while 399.9 x 1000 gives 399,900 and
    // moves. In the last case 398,000 is well above 0.4 x 480,000 = 192,000, so the window is kept
    // although its width of 199 would bar it from a fresh pick.
    const std::vector<Case> cases{
        // 0.4 x 2,073,600 = 829,440; 1280 x 720 = 921,600 is not less.
        {"still large enough", window(1, "Zoom", 1280, 720), {window(1, "Zoom", 1280, 720), best}, std::nullopt},
        {"shrunk below 0.4 of the best", window(1, "Zoom", 1280, 720), {window(1, "Zoom", 1000, 700), best}, 2},
        {"exactly 0.4 stays", window(1, "Zoom", 1, 1), {window(1, "Zoom", 400, 1000), window(2, "Zoom", 1000, 1000)},
         std::nullopt},
        {"just under 0.4 moves", window(1, "Zoom", 1, 1), {window(1, "Zoom", 399.9, 1000), window(2, "Zoom", 1000, 1000)},
         2},
        {"left the screen", window(1, "Zoom", 1280, 720), {window(1, "Zoom", 1920, 1080, zoom, 0, false), best}, 2},
        {"closed, another exists", window(1, "Zoom", 1280, 720), {best}, 2},
        {"closed, nothing else", window(1, "Zoom", 1280, 720), {}, std::nullopt},
        {"the current is the best", window(2, "Zoom", 10, 10), {best}, std::nullopt},
        {"shrunk below a candidate's size but kept share", window(1, "Zoom", 1280, 720),
         {window(1, "Zoom", 199, 2000), window(2, "Zoom", 800, 600)}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case needs its own state, because a move replaces the held window.
        CaptureState state{c.current};
        auto moved = state.next_target(c.windows, zoom);
        ASSERT_EQ(moved.has_value(), c.moved_to.has_value()) << c.name;
        if (moved) {
            EXPECT_EQ(moved->window_id, *c.moved_to) << c.name;
            EXPECT_EQ(state.current(), *moved) << c.name;
        } else {
            // Without a move the held window stays as it was, even when it has closed and nothing
            // can replace it.
            EXPECT_EQ(state.current(), c.current) << c.name;
        }
    }
}

}  // namespace
}  // namespace tandrel::capture::window_pick
