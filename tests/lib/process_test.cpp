// The program as a process: how it ends, and a second launch.

#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. Passing it to `posix_spawn` is what hands a child
// the variables set in `SetUp`.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Every launch of a test shares one private set of folders: the single-instance socket, the data folder,
// and no session bus (the keychain answers at once that it cannot be reached).
class ProgramProcess : public ::testing::Test {
protected:
    // Changes the test process's own environment, which the children then inherit. It has to run
    // before any launch.
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        ::setenv("HOME", folder_.path().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::filesystem::create_directories(folder_ / "run");
        // Owner-only access (0700) is what the XDG rules ask of a runtime folder.
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
    }

    // The tests read this file's presence as "an instance is up" and its absence as "none is".
    std::filesystem::path socket() const { return folder_ / "run" / "com.tandrel.desktop.sock"; }
    // gtest builds a new fixture for each test, so launches share a socket within a test but not
    // across tests.
    tandrel::testing::TempDir folder_;
};

// A child that keeps running while the test looks at it; its standard error goes to a file.
class Running {
public:
    Running(const std::vector<std::string>& argv, const std::filesystem::path& err) : err_(err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        // `posix_spawn` wants non-const pointers and a closing null. They point into `argv`, which
        // outlives the call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // No PATH search is made, so `argv[0]` must be a path. On failure the pid stays -1, and
        // `kill` with -1 addresses every process it may signal, so make sure the child is up
        // before calling `signal`.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Running() {
        // Once `status_` is set the child has been reaped and its pid may belong to another
        // process, so it is left alone.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status once it has ended within `limit`; none while it runs.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // The child is checked before the clock, so a limit of 0ms still looks once. A status
        // already collected is returned again, as a second `waitpid` would find no child.
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal becomes 128 plus its number: an unhandled SIGTERM (15) gives
                // 143. The tests' expected 0 thus shows that the program caught the signal and
                // ended by itself.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }
    std::string err() const {
        std::ifstream in(err_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool wait_for(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(ProgramProcess, RunsUntilTheSystemAsksItToEndAndHandsASecondLaunchToItself) {
    Running first({TANDREL_PROGRAM}, folder_ / "first.err");
    ASSERT_TRUE(first.started());
    // The second launch must come after this, or it would find no instance to hand over to and
    // would become one itself.
    ASSERT_TRUE(wait_for(socket(), 60s)) << first.err();

    auto second = tandrel::testing::run_child({TANDREL_PROGRAM, "--relaunch-hidden"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.err.find("Failed to setup app"), std::string::npos) << second.err;
    EXPECT_FALSE(first.wait(0ms).has_value()) << "the running instance carries on";

    first.signal(SIGTERM);  // nothing is recording: the program ends at once
    EXPECT_EQ(first.wait(60s), std::optional<int>(0)) << first.err();
    EXPECT_EQ(first.err().find("Failed to setup app"), std::string::npos) << first.err();
    // Also needed by the third launch: a leftover file would satisfy its `wait_for` before it was
    // up.
    EXPECT_FALSE(std::filesystem::exists(socket()));

    // With the first one gone, a new launch is the running instance itself.
    Running third({TANDREL_PROGRAM}, folder_ / "third.err");
    ASSERT_TRUE(wait_for(socket(), 60s)) << third.err();
    third.signal(SIGINT);
    EXPECT_EQ(third.wait(60s), std::optional<int>(0)) << third.err();
}

TEST_F(ProgramProcess, AContextThatCannotBeBuiltEndsWithStatus101) {
    auto run = tandrel::testing::run_child({TANDREL_VARIANT, "broken-context"});
    EXPECT_EQ(run.exit_code, 101) << run.err;
    EXPECT_NE(run.err.find("the permission table names no command"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(socket())) << "nothing was built";
}

// Status 1 with this message sets a failed set-up step apart from a context that could not be
// built, which ends with 101.
TEST_F(ProgramProcess, ASetUpStepThatFailsEndsTheProgramWithTheShellsDiagnostic) {
    auto run = tandrel::testing::run_child({TANDREL_VARIANT, "no-tray"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("Failed to setup app: could not create the tray icon main\n"), std::string::npos) << run.err;
}

}  // namespace
