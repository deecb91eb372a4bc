/*
 * Runs the permission code against a simulated host that stands in for the system and records the
 * calls made to it. A test sets the host's microphone, system audio or screen answers, calls
 * current, request or allow, then checks the resulting state, the addresses opened or the logged
 * operations. Facts kept for the life of the process, such as the framework lookup and the screen
 * request, outlive a change on the host, so they have to be forgotten wherever a test needs a
 * fresh start.
 */
#include "permissions/allow.hpp"
#include "diagnostics/capture.hpp"
#include "permissions/platform.hpp"

#include "platform/appkit.hpp"
#include "platform/live_objects.hpp"
#include "platform/sim/host.hpp"
#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tandrel::permissions {
namespace {

namespace sim = ::tandrel::platform::sim;
using S = PermissionState;
using sim::Delivery;
using sim::Operation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Installs a fresh host as the fixture is built and clears remembered process state before and
// after the test. TearDown drops the host before counting live objects, so that what the host
// itself may hold is not taken for a leak.
class Permissions : public ::testing::Test {
protected:
    void SetUp() override { platform::forget_process_state_for_tests(); }
    void TearDown() override {
        host_.reset();
        platform::forget_process_state_for_tests();
        EXPECT_THAT(::tandrel::platform::live_objects(), IsEmpty());
    }
    sim::Host& host() { return **host_; }
    PermissionState request(Permission permission) { return runtime_.block_on(platform::request(permission)); }

    std::optional<sim::ScopedHost> host_{std::in_place};
    runtime::Runtime runtime_;
};

TEST_F(Permissions, CurrentReadsEachPermissionFromTheSystem) {
    struct Case {
        const char* name;
        sim::MicrophoneAccess microphone;
        sim::SystemAudioAccess system_audio;
        States expected;
    };
    // Microphone status 0 reads as not asked, 1 and 2 as denied, 3 as granted; preflight 0 is
    // granted, 1 denied, and 2 or 7 not asked. A missing audio media type overrides status 3 with
    // Denied, while a missing framework or entry point turns preflight 0 into NotAsked. The screen
    // stays NotAsked because no row touches it.
    const std::vector<Case> cases{
        {"nothing decided", {.status = 0}, {.preflight = 2}, {S::NotAsked, S::NotAsked, S::NotAsked}},
        {"authorized and allowed", {.status = 3}, {.preflight = 0}, {S::Granted, S::NotAsked, S::Granted}},
        {"restricted and refused", {.status = 1}, {.preflight = 1}, {S::Denied, S::NotAsked, S::Denied}},
        {"denied and something else", {.status = 2}, {.preflight = 7}, {S::Denied, S::NotAsked, S::NotAsked}},
        {"no audio media type", {.media_type_available = false, .status = 3}, {.preflight = 0},
         {S::Denied, S::NotAsked, S::Granted}},
        {"no consent framework", {.status = 3}, {.framework = false, .preflight = 0},
         {S::Granted, S::NotAsked, S::NotAsked}},
        {"a missing entry point", {.status = 3}, {.preflight_entry = false, .preflight = 0},
         {S::Granted, S::NotAsked, S::NotAsked}},
    };
    for (const auto& c : cases) {
        // Without this, the framework found in the first row would still be in use in the row that
        // takes it away.
        platform::forget_process_state_for_tests();
        host().set_microphone(c.microphone);
        host().set_system_audio(c.system_audio);
        EXPECT_EQ(platform::current(), c.expected) << c.name;
    }
    host().set_screen({.granted = true});
    EXPECT_EQ(platform::current().screen, S::Granted);
}

TEST_F(Permissions, TheConsentFrameworkIsLookedUpOncePerProcess) {
    (void)platform::current();
    (void)platform::current();
    (void)platform::ask_system_audio();
    EXPECT_EQ(host().calls_of(Operation::dlopen).size(), 1u);
    // Found missing once, it stays missing for the process.
    platform::forget_process_state_for_tests();
    host().set_system_audio({.framework = false});
    (void)platform::current();
    host().set_system_audio({.preflight = 0});
    // The host now offers the framework with preflight 0, which would read as Granted if it were
    // looked up again.
    EXPECT_EQ(platform::current().system_audio, S::NotAsked);
    // One lookup for each of the two process states, the failed one included.
    EXPECT_EQ(host().calls_of(Operation::dlopen).size(), 2u);
}

TEST_F(Permissions, AScreenRequestMakesTheScreenReadAsRefusedUntilRestart) {
    EXPECT_EQ(platform::current().screen, S::NotAsked);
    EXPECT_EQ(request(Permission::Screen), S::Denied);
    // The reading moves from NotAsked to Denied along with this flag, and goes back once the
    // process state is forgotten below.
    EXPECT_TRUE(platform::SCREEN_REQUESTED.load());
    EXPECT_EQ(host().calls_of(Operation::screen_request).size(), 1u);
    EXPECT_EQ(platform::current().screen, S::Denied);

    // A later allow opens System Settings instead of asking again.
    std::vector<std::string> opened;
    int spawned = 0;
    AllowServices services{[&](std::string_view address) {
                               opened.emplace_back(address);
                               return ok();
                           },
                           [&](runtime::Task<void>) { ++spawned; }};
    allow(services, Permission::Screen);
    EXPECT_THAT(opened, ElementsAre("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"));
    // Nothing was handed to the spawner, so no second request was started.
    EXPECT_EQ(spawned, 0);

    platform::forget_process_state_for_tests();  // a new process
    EXPECT_EQ(platform::current().screen, S::NotAsked);

    host().set_screen({.granted = false, .grant_on_request = true});
    EXPECT_EQ(request(Permission::Screen), S::Granted);
}

TEST_F(Permissions, ARequestYieldsTheStateReadAgainAfterTheAnswer) {
    struct Case {
        const char* name;
        Permission permission;
        sim::Answer answer;
        PermissionState expected;
    };
    const std::vector<Case> cases{
        {"microphone granted", Permission::Microphone, {true, Delivery::at_once}, S::Granted},
        {"microphone refused", Permission::Microphone, {false, Delivery::at_once}, S::Denied},
        {"microphone answered twice", Permission::Microphone, {true, Delivery::twice}, S::Granted},
        {"microphone block dropped unanswered", Permission::Microphone, {true, Delivery::dropped}, S::NotAsked},
        {"system audio granted", Permission::SystemAudio, {true, Delivery::at_once}, S::Granted},
        {"system audio refused twice", Permission::SystemAudio, {false, Delivery::twice}, S::Denied},
    };
    // Both permissions get the row's answer, though one is requested. The dropped block leaves the
    // status at 0 and still ends the wait, hence NotAsked rather than a hang.
    for (const auto& c : cases) {
        host().set_microphone({.status = 0, .answer = c.answer});
        host().set_system_audio({.preflight = 2, .answer = c.answer});
        EXPECT_EQ(request(c.permission), c.expected) << c.name;
    }
}

TEST_F(Permissions, NothingToAskAnswersAtOnce) {
    // A missing media type means Denied and a missing request entry means NotAsked, both without
    // the host seeing a request.
    host().set_microphone({.media_type_available = false});
    EXPECT_EQ(request(Permission::Microphone), S::Denied);
    host().set_system_audio({.request_entry = false});
    platform::forget_process_state_for_tests();  // the framework is looked up once per process
    EXPECT_EQ(request(Permission::SystemAudio), S::NotAsked);
    EXPECT_THAT(host().calls_of(Operation::request_access), IsEmpty());
    EXPECT_THAT(host().calls_of(Operation::tcc_request), IsEmpty());
}

TEST_F(Permissions, ALateAnswerFromAnotherThreadEndsTheWait) {
    host().set_microphone({.status = 0, .answer = {true, Delivery::on_demand}});
    std::thread system([this] {
        // Waits until the request has registered its block; an answer delivered earlier would find
        // nothing pending and the request would wait on.
        ASSERT_TRUE(runtime::wait_until([this] { return host().pending_answers() == 1; }));
        host().deliver_answers();
    });
    EXPECT_EQ(request(Permission::Microphone), S::Granted);
    system.join();
}

TEST_F(Permissions, TheCompletionBlockSendsOneAnswerHoweverOftenItIsCalled) {
    auto [sender, receiver] = runtime::oneshot<bool>();
    auto block = platform::on_microphone_answer(std::move(sender));
    // The threads race to give the first answer. Either value may win, so the checks below look
    // for one answer and not for which.
    std::thread first([&] { block(false); });
    std::thread second([&] { block(true); });
    first.join();
    second.join();
    block(true);
    auto answer = receiver.try_recv();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(receiver.try_recv(), std::nullopt);

    // An answer after the waiting side gave up goes nowhere.
    auto [late_sender, late_receiver] = runtime::oneshot<bool>();
    auto late = platform::on_microphone_answer(std::move(late_sender));
    { auto gone = std::move(late_receiver); }
    // Passes by returning normally, with the receiver already destroyed.
    late(true);
}

TEST_F(Permissions, AllowDoesWhatTheStateCallsFor) {
    struct Case {
        const char* name;
        Permission permission;
        sim::MicrophoneAccess microphone;
        sim::SystemAudioAccess system_audio;
        std::vector<std::string> opened;
        int requests;
    };
    const std::string microphone_pane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    const std::string screen_pane = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    const std::vector<Case> cases{
        {"granted: nothing", Permission::Microphone, {.status = 3}, {}, {}, 0},
        {"not asked: the request", Permission::Microphone, {.status = 0}, {}, {}, 1},
        {"refused microphone: its pane", Permission::Microphone, {.status = 2}, {}, {microphone_pane}, 0},
        {"refused system audio: the screen pane", Permission::SystemAudio, {.status = 3}, {.preflight = 1},
         {screen_pane}, 0},
        {"system audio not asked: the request", Permission::SystemAudio, {.status = 3}, {.preflight = 2}, {}, 1},
    };
    for (const auto& c : cases) {
        // Installed over the fixture's host for one row, so the call log starts empty and the
        // counts belong to that row.
        sim::ScopedHost local;
        local->set_microphone(c.microphone);
        local->set_system_audio(c.system_audio);
        std::vector<std::string> opened;
        // The second function runs the task to its end before returning, so a request is already
        // in the log when allow comes back.
        AllowServices services{[&](std::string_view address) {
                                   opened.emplace_back(address);
                                   return ok();
                               },
                               [&](runtime::Task<void> task) { runtime_.block_on(std::move(task)); }};
        allow(services, c.permission);
        EXPECT_EQ(opened, c.opened) << c.name;
        // Summed because the microphone and system audio requests are logged as different
        // operations.
        const auto requests = local->calls_of(Operation::request_access).size() + local->calls_of(Operation::tcc_request).size();
        EXPECT_EQ(requests, static_cast<std::size_t>(c.requests)) << c.name;
    }
}

TEST_F(Permissions, AllowSaysWhenSystemSettingsCannotBeOpened) {
    host().set_microphone({.status = 2});
    host().fail_opening("no handler for the address");
    // Goes through the platform call to the host, so the planned failure reaches allow as an error
    // result; the empty spawner suits a refused state, which starts no request.
    AllowServices services{[](std::string_view address) { return ::tandrel::platform::appkit::open_url(std::string(address)); },
                           [](runtime::Task<void>) {}};
    diagnostics::Capture captured;
    allow(services, Permission::Microphone);
    EXPECT_EQ(captured.text(), "could not open System Settings: no handler for the address\n");
}

}  // namespace
}  // namespace tandrel::permissions
