/*
 * Runs the detection tick by hand under virtual time and checks what it leaves behind: log lines,
 * the tray's view, the panel's visibility and size, and the events sent to the page. A test gives
 * tick() the microphone changes and the applications now holding it, moves the clock with
 * seconds(), and plays the page through shell_.call(). The prompt state in shell_ carries over
 * between ticks, so the order of ticks, waits and commands sets up each case. The test thread is
 * the main thread, and work handed to it from another thread waits until the backend is pumped.
 */
#include "ui/prompt_tick.hpp"

#include "diagnostics/capture.hpp"
#include "prompt_fixture.hpp"
#include "ui/prompt_panel.hpp"
#include "ui/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>


namespace tandrel::ui {
namespace {

using namespace std::chrono_literals;
using detection::tracker::MicEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const detection::apps::CallApp* row(std::string_view id) { return detection::apps::call_app_by_id(id); }
const auto* const zoom = row("us.zoom.xos");
const auto* const teams = row("com.microsoft.teams2");

// An event is a change, while the list given to tick() is the state after it. A test keeps the two
// in step itself: took(zoom) goes with {zoom}, let_go(zoom) with a list without it.
MicEvent took(const detection::apps::CallApp* app) { return {MicEvent::Kind::Took, app}; }
MicEvent let_go(const detection::apps::CallApp* app) { return {MicEvent::Kind::LetGo, app}; }

// Steps the detection tick by hand on the main thread, a second of virtual time before each later tick.
class Prompt : public ::testing::Test {
protected:
    explicit Prompt(testing::PromptAppOptions options = {}) : shell_(options) {}

    // The capture has to exist before the tick runs and is read before it goes out of scope, so
    // the result holds this one tick's lines in order. An empty result is how tests see that a
    // decision was repeated, not made anew.
    std::vector<std::string> tick(std::vector<MicEvent> events, std::vector<const detection::apps::CallApp*> apps) {
        diagnostics::Capture capture;
        on_mic_tick(shell_.handle(), shell_.prompt(), events, apps);
        return capture.lines();
    }
    // Timers that fall due in the stretch run as well: with a detected prompt up, 120 seconds in
    // all hide the panel.
    void seconds(int n) { shell_.clock->advance(std::chrono::seconds(n)); }
    bool panel_shown() const { return *shell_.panel()->is_visible(); }
    std::string tray_view() const { return describe(shell_.tray().view()); }

    testing::PromptApp shell_;
};

class SignedOutPrompt : public Prompt {
protected:
    SignedOutPrompt() : Prompt({.signed_in = false, .first_view = TrayView::SignedOut{}}) {}
};

// Being signed out is a decision like the others: it is logged when first reached and not again a
// second later while Zoom keeps the microphone. The tray stays at SignedOut instead of turning to
// the call.
TEST_F(SignedOutPrompt, ZoomIsLoggedOnceAndNotOffered) {
    EXPECT_THAT(tick({took(zoom)}, {zoom}),
                ElementsAre("detection: us.zoom.xos took the microphone", "detection: us.zoom.xos prompt SignedOut"));
    EXPECT_FALSE(panel_shown());
    EXPECT_EQ(tray_view(), "SignedOut");
    seconds(1);
    EXPECT_THAT(tick({}, {zoom}), IsEmpty());
    EXPECT_THAT(shell_.page_events(), IsEmpty());
}

TEST_F(Prompt, TwoApplicationsInOneTickOfferTheFirstAndFindThePanelBusyNext) {
    // Zoom stands twice in the list but gets one decision. Once it is shown the tick decides
    // nothing more, so Teams has a line for taking the microphone and none for a decision until
    // the next tick.
    EXPECT_THAT(tick({took(zoom), took(teams)}, {zoom, teams, zoom}),
                ElementsAre("detection: us.zoom.xos took the microphone", "detection: com.microsoft.teams2 took the microphone",
                            "detection: us.zoom.xos prompt Show"));
    EXPECT_TRUE(panel_shown());
    EXPECT_EQ(tray_view(), "Call(us.zoom.xos)");
    EXPECT_EQ(shell_.prompt().shown, std::optional<std::string_view>("us.zoom.xos"));
    EXPECT_THAT(shell_.page_events(), ElementsAre(R"(prompt-view {"kind":"detected","appName":"Zoom","appId":"us.zoom.xos"})"));
    // 384 x 156 points at scale 2, 4 points inside the top right of the work area below the 25-point menu bar.
    EXPECT_EQ(*shell_.panel()->inner_size(), (shell::PhysicalSize{768, 312}));
    // x is 2104, the 768-pixel width and an 8-pixel gap taken from the right edge at 2880; y is
    // 58, the 50-pixel menu bar and the same gap.
    EXPECT_EQ(*shell_.panel()->outer_position(), (shell::PhysicalPosition{2880 - 776, 50 + 8}));

    seconds(1);
    EXPECT_THAT(tick({}, {zoom, teams}),
                ElementsAre("detection: us.zoom.xos prompt PanelBusy", "detection: com.microsoft.teams2 prompt PanelBusy"));
    EXPECT_EQ(tray_view(), "Call(us.zoom.xos)");  // still detected, so the tray stays with it
    seconds(1);
    // Both decisions are the same as a second ago, and a decision is logged when it changes.
    EXPECT_THAT(tick({}, {zoom, teams}), IsEmpty());
}

// The keychain answers each read over IPC: a tick reads the session once when there are calls to decide
// for, and not at all on a machine without one; each tick reads it afresh, so a sign-out counts at once.
TEST_F(Prompt, TheSessionIsReadOnceInATickWithCallsAndNotAtAllWithout) {
    struct Case {
        const char* name;
        std::vector<MicEvent> events;
        std::vector<const detection::apps::CallApp*> apps;
        int loads;
    };
    // The count follows the list of applications, not the events: Teams letting go while Zoom
    // stays costs a read, Zoom letting go with nobody left costs none.
    const std::vector<Case> cases{
        {"no call", {}, {}, 0},
        {"Zoom takes the microphone", {took(zoom)}, {zoom}, 1},
        {"Zoom and Teams, Zoom listed twice", {took(teams)}, {zoom, teams, zoom}, 1},
        {"Teams lets go", {let_go(teams)}, {zoom}, 1},
        {"Zoom lets go", {let_go(zoom)}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = shell_.tokens->loads();
        tick(c.events, c.apps);
        EXPECT_EQ(shell_.tokens->loads() - before, c.loads);
        seconds(1);
    }
    ASSERT_TRUE(shell_.tokens->clear());
    EXPECT_THAT(tick({took(teams)}, {teams}), ElementsAre("detection: com.microsoft.teams2 took the microphone",
                                                          "detection: com.microsoft.teams2 prompt SignedOut"));
}

// Times count from the dismissal at 0: Zoom lets go at 3 s, comes back at 60 s and is held, is
// still held at 599 s and is offered at 600 s. That last tick has no new event, so a use held by
// the snooze is offered once the snooze has run out.
TEST_F(Prompt, ADismissalByTheUserHoldsZoomBackForTenMinutes) {
    tick({took(zoom)}, {zoom});
    ASSERT_TRUE(panel_shown());
    EXPECT_EQ(shell_.call("prompt_dismiss", {{"byUser", true}}), (shell::PageAnswer{true, nullptr, {}}));
    EXPECT_FALSE(panel_shown());
    EXPECT_EQ(shell_.prompt().shown, std::nullopt);

    seconds(3);
    tick({let_go(zoom)}, {});
    EXPECT_EQ(tray_view(), "Idle");
    seconds(57);  // a minute after the dismissal
    EXPECT_THAT(tick({took(zoom)}, {zoom}),
                ElementsAre("detection: us.zoom.xos took the microphone", "detection: us.zoom.xos prompt Held(Dismissed)"));
    EXPECT_FALSE(panel_shown());
    EXPECT_EQ(tray_view(), "Call(us.zoom.xos)");
    seconds(539);  // 599 s after the dismissal
    EXPECT_THAT(tick({}, {zoom}), IsEmpty());
    seconds(1);
    EXPECT_THAT(tick({}, {zoom}), ElementsAre("detection: us.zoom.xos prompt Show"));
    EXPECT_TRUE(panel_shown());
}

// Unlike the user's dismissal, the timer's leaves snoozed_until empty. What holds Zoom a second
// later is that this same use has already been asked about, which a let-go and a new take clear.
// The new take comes 1 + 3 + 30 = 34 s after the prompt, past the 30-second cooldown.
TEST_F(Prompt, ThePageTimerEndsThePromptWithoutASnooze) {
    tick({took(zoom)}, {zoom});
    EXPECT_EQ(shell_.call("prompt_dismiss", {{"byUser", false}}), (shell::PageAnswer{true, nullptr, {}}));
    EXPECT_FALSE(panel_shown());
    EXPECT_TRUE(shell_.prompt().policy.snoozed_until.empty());
    seconds(1);
    EXPECT_THAT(tick({}, {zoom}), ElementsAre("detection: us.zoom.xos prompt Held(AlreadyAsked)"));

    // A new use of the microphone after the cooldown is offered again.
    seconds(3);
    tick({let_go(zoom)}, {});
    seconds(30);
    EXPECT_THAT(tick({took(zoom)}, {zoom}),
                ElementsAre("detection: us.zoom.xos took the microphone", "detection: us.zoom.xos prompt Show"));
}

// The 30-second cooldown runs from the prompt, not from the let-go at 3 s: the new use at 10 s is
// held, 29 s is still held and 30 s is offered. Being held does not use up the question, so no
// further take is needed.
TEST_F(Prompt, ANewUseWithinTheCooldownIsHeldUntilItPasses) {
    tick({took(zoom)}, {zoom});
    hide_prompt(shell_.handle());
    seconds(3);
    tick({let_go(zoom)}, {});
    seconds(7);  // 10 s after the prompt
    EXPECT_THAT(tick({took(zoom)}, {zoom}),
                ElementsAre("detection: us.zoom.xos took the microphone", "detection: us.zoom.xos prompt Held(Cooling)"));
    seconds(19);
    EXPECT_THAT(tick({}, {zoom}), IsEmpty());
    seconds(1);
    EXPECT_THAT(tick({}, {zoom}), ElementsAre("detection: us.zoom.xos prompt Show"));
}

// The claimed flag holds the offers back, and the tray view set beforehand is what a tick could
// overwrite. The whole view is compared, so another view of the same kind would not pass either.
TEST_F(Prompt, WhileRecordingNothingIsOfferedAndTheTrayIsLeftAlone) {
    const TrayView recording = TrayView::Recording{"Zoom call", shell_.clock->now()};
    ASSERT_TRUE(shell_.tray().set(recording).has_value());
    ASSERT_TRUE(shell_.prompt().recording->try_claim());
    EXPECT_THAT(tick({took(zoom), took(teams)}, {zoom, teams}),
                ElementsAre("detection: us.zoom.xos took the microphone", "detection: com.microsoft.teams2 took the microphone",
                            "detection: us.zoom.xos prompt Held(Recording)",
                            "detection: com.microsoft.teams2 prompt Held(Recording)"));
    EXPECT_EQ(shell_.tray().view(), recording);
    EXPECT_FALSE(panel_shown());
}

TEST_F(Prompt, TheTickNeverPutsACallOverARecordingThatStartedAfterItLooked) {
    // The tick reads the flag and the tray's "Idle" on the detection thread, and waits for the main thread
    // to change the tray; a recording shows its view in between.
    std::atomic<bool> done{false};
    std::thread detection([&] {
        on_mic_tick(shell_.handle(), shell_.prompt(), {took(zoom)}, {zoom});
        done = true;
    });
    // A filled queue shows that the tick has handed its tray change over. The change cannot run
    // before pump_until() below, so the recording set next is sure to land in between. The pump
    // also has to come before the join, because the tick is blocked until the main thread serves
    // it.
    ASSERT_TRUE(runtime::wait_until([&] { return shell_.backend->queued() > 0; }));
    const TrayView recording = TrayView::Recording{"Zoom call", shell_.clock->now()};
    ASSERT_TRUE(shell_.prompt().recording->try_claim());
    ASSERT_TRUE(shell_.tray().set(recording).has_value());
    ASSERT_TRUE(shell_.backend->pump_until([&] { return done.load(); }));
    detection.join();
    EXPECT_EQ(shell_.tray().view(), recording);
}

// The prompt is up for one Webex id and the page silences the other. Panel and tray still react,
// because ids that share a display name are silenced as a set.
TEST_F(Prompt, SilencingWebexSilencesBothIdsSavesThemSortedAndTurnsTheTrayIdle) {
    const auto* webex = row("com.cisco.webexmeetingsapp");
    tick({took(webex)}, {webex});
    ASSERT_EQ(tray_view(), "Call(com.cisco.webexmeetingsapp)");
    EXPECT_EQ(shell_.call("prompt_silence", {{"appId", "Cisco-Systems.Spark"}}), (shell::PageAnswer{true, nullptr, {}}));
    EXPECT_FALSE(panel_shown());
    EXPECT_EQ(tray_view(), "Idle");
    // The sort goes by character code, where capital C comes before small c, although
    // app_ids_sharing_name() lists Cisco-Systems.Spark second.
    EXPECT_EQ(load_settings(shell_.prompt().app_dir).silenced,
              (std::vector<std::string>{"Cisco-Systems.Spark", "com.cisco.webexmeetingsapp"}));

    // Being silenced, both ids are held from the next tick on; the tray offers them again, as detection does.
    seconds(1);
    const auto* spark = row("Cisco-Systems.Spark");
    EXPECT_THAT(tick({took(spark)}, {webex, spark}),
                ElementsAre("detection: Cisco-Systems.Spark took the microphone",
                            "detection: com.cisco.webexmeetingsapp prompt Held(Silenced)",
                            "detection: Cisco-Systems.Spark prompt Held(Silenced)"));
}

TEST_F(Prompt, ASilenceThatCannotBeSavedStillHoldsAndSavesTheWholeSetNextTime) {
    // The folder makes replacing the file fail, which the log reports. The page is still answered
    // with success, since the silence already holds in memory.
    std::filesystem::create_directories(shell_.prompt().app_dir / "settings.json");  // a folder in its place
    {
        diagnostics::Capture capture;
        EXPECT_EQ(shell_.call("prompt_silence", {{"appId", "us.zoom.xos"}}), (shell::PageAnswer{true, nullptr, {}}));
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_THAT(capture.lines()[0], ::testing::StartsWith("could not save the settings: could not replace "));
    }
    EXPECT_THAT(tick({took(zoom)}, {zoom}),
                ElementsAre("detection: us.zoom.xos took the microphone", "detection: us.zoom.xos prompt Held(Silenced)"));

    std::filesystem::remove(shell_.prompt().app_dir / "settings.json");
    // The unknown id adds nothing to the set, but the command still writes the whole set held in
    // memory, which is how us.zoom.xos reaches the file after its own save failed.
    shell_.call("prompt_silence", {{"appId", "not.in.the.table"}});
    EXPECT_EQ(load_settings(shell_.prompt().app_dir).silenced, (std::vector<std::string>{"us.zoom.xos"}));
}

// The countdown comes 60 s into the detected prompt, whose auto-hide would fall at 120 s. The next
// 600 s pass that moment and go far beyond two minutes of the countdown itself.
TEST_F(Prompt, ACountdownTakesOverTheDetectedPromptAndHasNoAutoHide) {
    tick({took(zoom)}, {zoom});
    seconds(60);
    ASSERT_TRUE(show_prompt(shell_.handle(), PromptView::AutoStopCountdown{10}).has_value());
    EXPECT_EQ(shell_.prompt().shown, std::nullopt);
    EXPECT_EQ(*shell_.panel()->inner_size(), (shell::PhysicalSize{768, 260}));
    seconds(600);  // neither the detected prompt's auto-hide nor one of its own
    EXPECT_TRUE(panel_shown());
    EXPECT_THAT(shell_.page_events(),
                ElementsAre(R"(prompt-view {"kind":"detected","appName":"Zoom","appId":"us.zoom.xos"})",
                            R"(prompt-view {"kind":"autoStopCountdown","secondsLeft":10})"));
}

TEST_F(Prompt, AShowingHidesItselfAfterTwoMinutesUnlessAnotherCameMeanwhile) {
    tick({took(zoom)}, {zoom});
    seconds(119);
    EXPECT_TRUE(panel_shown());
    seconds(1);
    EXPECT_FALSE(panel_shown());
    shell_.backend->pump();  // the timer's hide hands its send to the page to the main thread
    EXPECT_EQ(shell_.page_events().back(), "prompt-hidden null");

    // With the first message at 0 and the second at 100, the first timer fires at 120 and has to
    // leave the panel alone. The second message goes at 220, two minutes after its own start.
    ASSERT_TRUE(show_prompt(shell_.handle(), PromptView::Message{Notice::Saved, std::nullopt}).has_value());
    seconds(100);
    ASSERT_TRUE(show_prompt(shell_.handle(), PromptView::Message{Notice::TooShort, std::nullopt}).has_value());
    seconds(20);  // the first message's time is up, but it is stale
    EXPECT_TRUE(panel_shown());
    seconds(100);
    EXPECT_FALSE(panel_shown());
}

TEST_F(Prompt, MessagesAreSizedByWhetherTheyOfferAPermission) {
    // At scale 2 the heights are 92 points without a permission and 130 with one, while the width
    // stays 384.
    ASSERT_TRUE(show_prompt(shell_.handle(), PromptView::Message{Notice::UploadPaused, std::nullopt}).has_value());
    EXPECT_EQ(*shell_.panel()->inner_size(), (shell::PhysicalSize{768, 184}));
    ASSERT_TRUE(show_prompt(shell_.handle(), PromptView::Message{Notice::NeedsScreen, permissions::Permission::Screen}).has_value());
    EXPECT_EQ(*shell_.panel()->inner_size(), (shell::PhysicalSize{768, 260}));
    EXPECT_THAT(shell_.page_events(),
                ElementsAre(R"(prompt-view {"kind":"message","notice":"uploadPaused","allow":null})",
                            R"(prompt-view {"kind":"message","notice":"needsScreen","allow":"screen"})"));
}

TEST_F(Prompt, PageCommandsHideFirstAndSendWhatTheEngineListensTo) {
    std::vector<std::string> sent;
    for (auto name : {"record-requested", "keep-recording-requested"}) {
        shell_.handle().listen(name, [&sent, name](const shell::Event& event) { sent.push_back(std::string(name) + " " + event.payload.dump()); });
    }
    const shell::PageAnswer answered{true, nullptr, {}};
    tick({took(zoom)}, {zoom});
    EXPECT_EQ(shell_.call("prompt_record", {{"appId", "us.zoom.xos"}, {"kind", "audio"}}), answered);
    EXPECT_FALSE(panel_shown());
    EXPECT_EQ(shell_.call("prompt_keep_recording"), answered);
    EXPECT_THAT(sent, ElementsAre(R"(record-requested {"appId":"us.zoom.xos","kind":"audio"})", "keep-recording-requested null"));
    // The last two events show the order: the page hears that the prompt is hidden before the
    // request goes out. Earlier events, such as the detected view, are cut off.
    const auto page = shell_.page_events();
    ASSERT_GE(page.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(page.end() - 2, page.end()),
                ElementsAre("prompt-hidden null", "keep-recording-requested null"));

    // A refused microphone: "Allow" opens its System Settings pane.
    shell_.host->set_microphone({.status = 2});
    EXPECT_EQ(shell_.call("prompt_allow", {{"permission", "microphone"}}), answered);
    ASSERT_EQ(shell_.backend->opened().size(), 1u);
    EXPECT_EQ(shell_.backend->opened()[0].target, std::string(permissions::settings_address(permissions::Permission::Microphone)));
}

TEST_F(Prompt, ArgumentsThatCannotBeReadAreRefusedBeforeAnythingRuns) {
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"prompt_record", {{"kind", "video"}}, "invalid args `appId` for command `prompt_record`: command prompt_record missing required key appId"},
        {"prompt_record", {{"appId", 7}, {"kind", "video"}}, "invalid args `appId` for command `prompt_record`: expected a string"},
        {"prompt_dismiss", {{"byUser", "yes"}}, "invalid args `byUser` for command `prompt_dismiss`: expected a boolean"},
        {"prompt_silence", nlohmann::json::object(), "invalid args `appId` for command `prompt_silence`: command prompt_silence missing required key appId"},
    };
    // A prompt is put up first so that a command that ran in spite of bad arguments would be
    // noticed: recording from the prompt or dismissing it would hide the panel.
    tick({took(zoom)}, {zoom});
    for (const auto& c : cases) {
        auto answer = shell_.call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.error, c.error) << c.command;
    }
    auto bad_kind = shell_.call("prompt_record", {{"appId", "us.zoom.xos"}, {"kind", "hologram"}});
    EXPECT_FALSE(bad_kind.ok);
    EXPECT_THAT(bad_kind.error, ::testing::StartsWith("invalid args `kind` for command `prompt_record`: "));
    EXPECT_TRUE(panel_shown());  // nothing ran
    EXPECT_FALSE(shell_.call("prompt_allow", {{"permission", "camera"}}).ok);
}

// A page that loads late asks what it shows. Its question and the sends to it go to the main thread in one
// line: a send made elsewhere and handed over before the question is in the answer, one handed over after
// it is not (the page hears it as an event after the answer), and a hide leaves nothing to show.
TEST_F(Prompt, ThePagesQuestionIsAnsweredWithWhatTheSendsBeforeItLeft) {
    // The kind also decides when a step takes effect: Send acts at once on the test thread,
    // SendElsewhere returns on its own thread but leaves work in the queue, and Ask waits in that
    // queue for its turn.
    struct Step {
        enum class Kind { Send, SendElsewhere, Ask } kind;
        std::optional<PromptView> view;  // for a send; none is a hide
    };
    auto here = [](std::optional<PromptView> view) { return Step{Step::Kind::Send, std::move(view)}; };
    auto elsewhere = [](std::optional<PromptView> view) { return Step{Step::Kind::SendElsewhere, std::move(view)}; };
    const Step ask{Step::Kind::Ask, std::nullopt};
    // From here to the end of the test, zoom is this view and not the table row of the same name.
    const PromptView zoom = PromptView::Detected{"Zoom", "us.zoom.xos"};
    const PromptView saved = PromptView::Message{Notice::Saved, std::nullopt};
    const PromptView countdown = PromptView::AutoStopCountdown{9};
    const std::string null = "null";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> answers;
    };
    const std::vector<Case> cases = {
        {"nothing sent yet", {ask}, {null}},
        {"a view", {here(zoom), ask}, {to_json(zoom).dump()}},
        {"a hide after it", {here(zoom), here(std::nullopt), ask}, {null}},
        {"a view handed over before the question", {here(zoom), elsewhere(saved), ask}, {to_json(saved).dump()}},
        {"a view handed over after the question", {here(zoom), ask, elsewhere(saved), ask},
         {to_json(zoom).dump(), to_json(saved).dump()}},
        {"a hide handed over last", {elsewhere(zoom), elsewhere(std::nullopt), ask}, {null}},
        {"asked between a hide and a view handed over", {here(zoom), elsewhere(std::nullopt), ask, elsewhere(countdown), ask},
         {null, to_json(countdown).dump()}},
    };
    for (const auto& c : cases) {
        // Nothing runs on the main thread until every step is queued.
        std::vector<std::future<shell::PageAnswer>> asked;
        for (const auto& step : c.steps) {
            auto send = [&] {
                if (step.view) {
                    EXPECT_TRUE(show_prompt(shell_.handle(), *step.view).has_value()) << c.name;
                } else {
                    hide_prompt(shell_.handle());
                }
            };
            if (step.kind == Step::Kind::Ask) {
                asked.push_back(shell_.backend->invoke("prompt", "prompt_current_view"));
            } else if (step.kind == Step::Kind::Send) {
                send();
            } else {
                // Joining at once fixes the order of the steps. It works because a send from
                // another thread returns without waiting for the main thread, which is not being
                // pumped here.
                std::thread(send).join();
            }
        }
        shell_.backend->pump();
        std::vector<std::string> answers;
        for (auto& answer : asked) {
            // A zero wait is enough: the pump has run the queue, and an answer not ready by now
            // would leave get() blocking the test.
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
            answers.push_back(answer.get().value.dump());
        }
        EXPECT_EQ(answers, c.answers) << c.name;

        // Once everything has been handed over, the answer is what the page's last event says.
        const auto events = shell_.panel()->events();
        // Events pile up over the cases, so the last one counts: prompt-hidden, or no event yet,
        // means null, and a prompt-view means its own payload.
        const std::string shows = events.empty() || events.back().event == "prompt-hidden" ? null : events.back().payload.dump();
        EXPECT_EQ(shell_.call("prompt_current_view").value.dump(), shows) << c.name;
        // The cases share one shell, so the next one has to start with nothing shown.
        hide_prompt(shell_.handle());
    }
}

TEST_F(Prompt, ACallOnTheMicrophoneIsWhatDetectionHolds) {
    EXPECT_FALSE(call_on_microphone(shell_.handle()));  // no detection thread
}

}  // namespace
}  // namespace tandrel::ui
