#include "program_fixture.hpp"

#include "recorder/recorder_state.hpp"
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

namespace tandrel::lib {
namespace {

using recorder::Command;
using recorder::StopReason;
using testing::Program;

// A registered recording whose commands the test reads, as a session would.
struct Live {
    runtime::Receiver<Command> commands;
    std::string capture_id;
    std::optional<recorder::CommandSender> sender;

    std::vector<Command> received() {
        std::vector<Command> out;
        while (auto c = commands.try_recv()) out.push_back(*c);
        return out;
    }
};

Live go_live(Program& program) {
    auto [tx, rx] = runtime::unbounded_channel<Command>();
    auto id = program.app().state<recorder::RecorderState>().begin(tx, "us.zoom.xos");
    return Live{std::move(rx), std::move(id), std::move(tx)};
}

// The session's release of its registration, as at the end of capture.
void end_recording(Program& program, Live& live) {
    (void)program.app().state<recorder::RecorderState>().unregister(*live.sender);
}

const Command kStopForQuit = recorder::command::Stop{StopReason::Quit};

TEST(Quit, WithNothingLiveTheProgramEndsAtOnce) {
    Program program;
    program.backend().request_quit();
    program.backend().pump();
    EXPECT_EQ(program.backend().dialogs().size(), 0u);
    EXPECT_EQ(program.backend().stopped(), true);
}

TEST(Quit, DuringARecordingOneDialogAsksAndCancelKeepsRecording) {
    Program program;
    Live live = go_live(program);
    program.backend().request_quit();
    program.backend().pump();
    program.backend().request_quit();  // while the dialog is open: nothing more
    program.backend().pump();
    ASSERT_EQ(program.backend().dialogs().size(), 1u);
    const auto dialog = program.backend().dialogs()[0];
    EXPECT_EQ(dialog.dialog.title, "Tandrel");
    EXPECT_EQ(dialog.dialog.message, "Stop recording and quit?");
    EXPECT_EQ(dialog.dialog.ok_label, std::optional<std::string>("Stop and quit"));
    EXPECT_EQ(dialog.dialog.cancel_label, std::optional<std::string>("Cancel"));
    EXPECT_FALSE(program.backend().stopped());

    ASSERT_TRUE(program.backend().answer_dialog(dialog.id, false));
    EXPECT_TRUE(program.backend().pump_until([] { return !recorder::QUIT_DIALOG_OPEN.load(); }));
    EXPECT_TRUE(live.received().empty());
    EXPECT_FALSE(program.backend().stopped());

    // The tray's "Quit" takes the same path and asks again.
    recorder::request_quit(program.app());
    EXPECT_EQ(program.backend().dialogs().size(), 2u);
}

TEST(Quit, StopAndQuitStopsTheRecordingForTheQuitAndLeavesTheExitToTheSession) {
    Program program;
    Live live = go_live(program);
    program.backend().request_quit();
    program.backend().pump();
    ASSERT_EQ(program.backend().dialogs().size(), 1u);
    ASSERT_TRUE(program.backend().answer_dialog(program.backend().dialogs()[0].id, true));
    std::vector<Command> got;
    EXPECT_TRUE(program.backend().pump_until([&] {
        for (auto& c : live.received()) got.push_back(c);
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<Command>{kStopForQuit});
    EXPECT_FALSE(program.backend().stopped());  // the session exits once its upload has had its time

    // The session's own exit, with its code, is never held back, though the recording is still registered.
    program.app().exit(0);
    program.backend().pump();
    EXPECT_TRUE(program.backend().stopped());
    EXPECT_EQ(live.received().size(), 0u);
}

TEST(Quit, ConfirmedAfterTheRecordingEndedExitsAtOnce) {
    Program program;
    Live live = go_live(program);
    program.backend().request_quit();
    program.backend().pump();
    ASSERT_EQ(program.backend().dialogs().size(), 1u);
    end_recording(program, live);  // the call ended while the dialog was open
    ASSERT_TRUE(program.backend().answer_dialog(program.backend().dialogs()[0].id, true));
    EXPECT_TRUE(program.backend().pump_until([&] { return program.backend().stopped(); }));
}

TEST(Quit, APowerOffStopsTheRecordingWithoutAskingAndStaysPending) {
    Program program;
    Live live = go_live(program);
    program.host().will_power_off();
    program.backend().request_quit();  // the system's quit of a shutdown
    program.backend().pump();
    EXPECT_EQ(program.backend().dialogs().size(), 0u);
    EXPECT_EQ(live.received(), std::vector<Command>{kStopForQuit});
    EXPECT_FALSE(program.backend().stopped());

    // A cancelled shutdown leaves the flag set: the next recording's quit does not ask either.
    end_recording(program, live);
    Live next = go_live(program);
    program.backend().request_quit();
    program.backend().pump();
    EXPECT_EQ(program.backend().dialogs().size(), 0u);
    EXPECT_EQ(next.received(), std::vector<Command>{kStopForQuit});
}

TEST(Quit, APowerOffQuitThatNoLongerReachesTheRecordingExitsAtOnce) {
    Program program;
    Live live = go_live(program);
    program.host().will_power_off();
    live.commands = runtime::unbounded_channel<Command>().second;  // the session's channel is gone
    program.backend().request_quit();
    program.backend().pump();
    EXPECT_EQ(program.backend().dialogs().size(), 0u);
    EXPECT_TRUE(program.backend().stopped());
}

TEST(Sleep, StopsTheLiveRecordingAndNothingElse) {
    Program program;
    program.host().will_sleep();  // nothing live: nothing happens
    Live live = go_live(program);
    program.host().will_sleep();
    EXPECT_EQ(live.received(), std::vector<Command>{recorder::command::Stop{StopReason::Sleep}});
    EXPECT_FALSE(program.backend().stopped());
}

// An exit asked for while a stopped recording finishes its file would cut the file's tail: it waits for
// the file, and then goes ahead.
TEST(Quit, AnExitWhileTheFileIsFinishingWaitsForTheFile) {
    struct Row {
        std::string name;
        std::function<void(Program&)> ask;
    };
    const std::vector<Row> rows = {
        {"the system's quit", [](Program& p) { p.backend().request_quit(); }},
        {"the tray's quit", [](Program& p) { recorder::request_quit(p.app()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Program program;
        Live live = go_live(program);
        std::optional<recorder::FinishingFile> finishing;
        finishing.emplace(program.app());  // the stop sequence, just before it releases the registration
        end_recording(program, live);
        row.ask(program);
        program.backend().pump();
        EXPECT_FALSE(program.backend().stopped());
        EXPECT_EQ(program.backend().dialogs().size(), 0u);
        finishing.reset();  // the file is complete
        EXPECT_TRUE(program.backend().pump_until([&] { return program.backend().stopped(); }));
    }
}

TEST(Quit, AFileFinishedWithoutAnExitRequestEndsNothing) {
    Program program;
    Live live = go_live(program);
    {
        recorder::FinishingFile finishing(program.app());
        end_recording(program, live);
    }
    program.backend().pump();
    EXPECT_FALSE(program.backend().stopped());
    // And a quit after it ends the program at once.
    program.backend().request_quit();
    program.backend().pump();
    EXPECT_TRUE(program.backend().stopped());
}

TEST(Quit, AHeldExitAsksWhenANewRecordingBeganMeanwhile) {
    Program program;
    Live first = go_live(program);
    std::optional<recorder::FinishingFile> finishing;
    finishing.emplace(program.app());
    end_recording(program, first);
    program.backend().request_quit();
    program.backend().pump();
    Live second = go_live(program);  // the flag was given back before the file was finished
    finishing.reset();
    program.backend().pump();
    EXPECT_FALSE(program.backend().stopped());
    EXPECT_EQ(program.backend().dialogs().size(), 1u);
    EXPECT_TRUE(second.received().empty());
}

}  // namespace
}  // namespace tandrel::lib
