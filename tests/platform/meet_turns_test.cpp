// A meeting page whose tiles take turns: the lit tile is the one whose voice the browser's capture is
// delivering at that moment, whenever the capture started, period after period.

#include "media_fixture.hpp"

#include "platform/accessibility.hpp"
#include "platform/host_accessibility.hpp"
#include "platform/sim/accessibility_host.hpp"
#include "platform/sim/meet_page.hpp"
#include "platform/sim/meet_turns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tandrel::platform::sim::testing {
namespace {

using namespace std::chrono_literals;

// Three flags are compared as a whole vector in each case, so a tile lit by mistake fails as
// surely as one left dark.
TEST(MeetTurns, SpeakingAtLoopsTheTurnsFromTheirStart) {
    // Tiles 0 and 1 overlap from 1.5 s to 2 s. The third turn fills the whole period but names
    // tile 7, which a page of three tiles does not have, so it must neither light a flag nor write
    // past the result.
    const std::vector<MeetTurn> turns{{.tile = 0, .from = 0s, .to = 2s}, {.tile = 1, .from = 1500ms, .to = 4s},
                                      {.tile = 7, .from = 0s, .to = 6s}};
    struct Case {
        const char* name;
        runtime::Duration into;
        std::vector<bool> speaking;
    };
    // A turn includes its start and excludes its end: at exactly 2 s tile 0 is dark and tile 1 is
    // lit. Later times wrap by the 6 s period, so 6.1 s reads as 0.1 s, and 603 s is 100 whole
    // periods plus 3 s, inside tile 1's turn.
    const std::vector<Case> cases{
        {"before the sound began", -1ms, {false, false, false}},
        {"the first turn's first instant", 0s, {true, false, false}},
        {"two turns overlap", 1700ms, {true, true, false}},
        {"a turn ends just before its end", 2s, {false, true, false}},
        {"between the turns", 4500ms, {false, false, false}},
        {"the next period", 6s + 100ms, {true, false, false}},
        {"many periods on", 600s + 3s, {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(speaking_at(turns, 3, 6s, c.into), c.speaking);
    }
    // A zero period leaves nothing to wrap by; the result must still have one dark flag for each
    // tile asked for.
    EXPECT_EQ(speaking_at(turns, 2, 0s, 1s), (std::vector<bool>{false, false})) << "a page without a period";
}

// The fixture ties one simulated browser to two independent descriptions of the same turns: the
// samples of its voice and the spans given to the page. The test compares what is heard with what
// is lit, so both must be changed together.
class MeetingInABrowser : public MediaHostFixture {
protected:
    static constexpr std::int32_t kBrowser = 800;
    static constexpr std::uint32_t kWindow = 51;
    static constexpr float kAnn = 0.3f;
    static constexpr float kBob = 0.6f;

    MeetingInABrowser() {
        host().set_screen({.granted = true});
        host().add_process({.pid = kBrowser, .bundle_id = "com.google.Chrome"});
        host().open_window({.window_id = kWindow, .owner_pid = kBrowser, .title = "Meet - Design review", .width = 1280,
                            .height = 720});
        // Six seconds, round and round: Ann for two, a pause, Bob for two, a pause.
        std::vector<float> voice(6 * 48'000, 0.0f);
        // At 48,000 samples a second Ann fills samples 0 to 95,999 and Bob 144,000 to 239,999,
        // which are the spans 0 to 2 s and 3 to 5 s given to follow_turns below.
        std::fill(voice.begin(), voice.begin() + 2 * 48'000, kAnn);
        std::fill(voice.begin() + 3 * 48'000, voice.begin() + 5 * 48'000, kBob);
        host().media().set_voice(kBrowser, Voice::speech(std::move(voice)));
        ax->set_trusted(true);
        page = MeetPage::build(*ax, kBrowser, {.window_id = kWindow},
                               {{.name = "Ann"}, {.name = "Bob"}, {.name = "Sam", .self = true, .speaking = true}});
        // The callback gives the instant from which the turns are counted: the start of the
        // capture of this window. With no such capture it gives nullopt, and the page is expected
        // to show no speaker.
        follow_turns(*ax, page, {{.tile = 0, .from = 0s, .to = 2s}, {.tile = 1, .from = 3s, .to = 5s}}, 6s,
                     [this]() -> std::optional<runtime::Instant> {
                         for (const auto& stream : host().media().streams()) {
                             if (stream.capturing && stream.window_id == kWindow) return stream.capture_started;
                         }
                         return std::nullopt;
                     });
    }

    // Which tiles show the speaking indicator, as the page's accessibility tree tells.
    std::vector<bool> lit() {
        // One flag per indicator, in the page's order, so index 0 is Ann, 1 is Bob and 2 is Sam. A
        // tile counts as lit when its class list contains the speaking class.
        std::vector<bool> out;
        for (auto indicator : page.indicators) {
            AxValue classes;
            EXPECT_EQ(ax->copy_attribute({kBrowser, indicator}, "AXDOMClassList", classes), 0);
            out.push_back(std::any_of(classes.items.begin(), classes.items.end(),
                                      [](const AxValue& c) { return c.text == kMeetSpeakingClass; }));
        }
        return out;
    }

    // The default initialisers run in declaration order before the constructor's body, so the
    // accessibility host exists and is installed by the time the page is built on it.
    std::shared_ptr<AccessibilityHost> ax = std::make_shared<AccessibilityHost>(clock);
    AccessibilityInstallation installed{ax};
    MeetPage page;
};

TEST_F(MeetingInABrowser, TheLitTileIsTheVoiceTheCaptureHears) {
    run_for(1s, 10ms);
    EXPECT_EQ(lit(), (std::vector<bool>{false, false, false})) << "no sound is heard before the capture";
    // A capture that starts off the seconds of the host's clock: the turns count from its first sample.
    run_for(370ms, 10ms);
    // The capture begins at 1.37 s after the test's start. Turns counted from the host's clock
    // would run 1.37 s ahead of the voice and fail the comparison below.
    auto output = std::make_shared<FrameCollector>();
    auto stream = start_window_stream(kWindow, 320, 180, 1, 20, output, {sck::OutputType::screen, sck::OutputType::audio});
    ASSERT_TRUE(stream);

    // Every 100 ms, halfway between the turns' edges, for more than two periods.
    run_for(50ms, 10ms);
    std::size_t heard_ann = 0, heard_bob = 0;
    for (int step = 0; step < 140; ++step) {
        run_for(100ms, 10ms);
        const auto sound = output->newest_sound();
        ASSERT_TRUE(sound) << "step " << step;
        // The levels 0, 0.3 and 0.6 lie far apart against this tolerance, so ann and bob cannot
        // both be true.
        const bool ann = std::fabs(*sound - kAnn) < 1e-4f;
        const bool bob = std::fabs(*sound - kBob) < 1e-4f;
        ASSERT_TRUE(ann || bob || std::fabs(*sound) < 1e-4f) << "step " << step << ": " << *sound;
        heard_ann += ann;
        heard_bob += bob;
        EXPECT_EQ(lit(), (std::vector<bool>{ann, bob, false})) << "step " << step << ", sound " << *sound;
    }
    // The samples fall at 150 ms, 250 ms and so on to 14,050 ms. Bob's two turns hold 20 each,
    // exactly the 40 asked for, while Ann's three hold 59; a shorter loop would miss Bob's bound.
    EXPECT_GE(heard_ann, 40u);
    EXPECT_GE(heard_bob, 40u);

    stop_stream(stream);
    run_for(100ms, 10ms);
    EXPECT_EQ(lit(), (std::vector<bool>{false, false, false})) << "nothing is heard once the capture stopped";
}

}  // namespace
}  // namespace tandrel::platform::sim::testing
