#include "runtime/clock.hpp"
#include "shell/single_instance.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One launch of the probe with its own runtime folder, its standard output read line by line.
class Launch {
public:
    Launch(const std::filesystem::path& runtime_dir, const std::vector<std::string>& args,
           const std::filesystem::path& cwd) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<std::string> env_text = {"XDG_RUNTIME_DIR=" + runtime_dir.string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<std::string> argv_text = {SINGLE_INSTANCE_PROBE};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, SINGLE_INSTANCE_PROBE, &actions, nullptr, argv.data(), env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Launch() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(out_);
    }

    // The next line, or "" once the output ends (a generous limit guards against a hung child).
    std::string line() {
        std::string text;
        char c;
        for (;;) {
            pollfd entry{out_, POLLIN, 0};
            if (::poll(&entry, 1, 20000) <= 0) return text;
            if (::read(out_, &c, 1) != 1 || c == '\n') return text;
            text.push_back(c);
        }
    }

    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return pid_; }

    // Waits until the main thread has sat in its loop's wait for a while (the kernel names the call it sleeps
    // in). Under ThreadSanitizer a signal that lands while the thread runs is held for its next intercepted
    // call, which a loop that then sleeps never makes: a request sent at that moment would wait forever.
    bool wait_until_idle() const {
        const auto sleeping_in = [this] {
            std::ifstream file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall");
            long number = -1;
            file >> number;
            return number;
        };
        int quiet_reads = 0;
        for (int i = 0; i < 400 && quiet_reads < 3; ++i) {
            quiet_reads = sleeping_in() == SYS_futex ? quiet_reads + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return quiet_reads == 3;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsAndFolderToTheFirstAndExitsAtOnce) {
    tandrel::testing::TempDir runtime_dir;
    tandrel::testing::TempDir elsewhere;
    Launch first(runtime_dir.path(), {}, runtime_dir.path());
    ASSERT_EQ(first.line(), "ready");
    EXPECT_TRUE(std::filesystem::exists(runtime_dir / "com.tandrel.probe.sock"));

    Launch second(runtime_dir.path(), {"--relaunch-hidden", "two words"}, elsewhere.path());
    EXPECT_EQ(second.line(), "");   // it set nothing up
    EXPECT_EQ(second.wait(), 0);

    auto reported = first.line();
    ASSERT_TRUE(reported.starts_with("launch ")) << reported;
    auto launch = nlohmann::json::parse(reported.substr(7));
    EXPECT_EQ(launch["args"], (nlohmann::json{SINGLE_INSTANCE_PROBE, "--relaunch-hidden", "two words"}));
    EXPECT_EQ(launch["cwd"], elsewhere.path().string());
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(runtime_dir / "com.tandrel.probe.sock"));
}

TEST(SingleInstance, TerminationIsAnExitRequestAndLeavesNoSocketBehind) {
    tandrel::testing::TempDir runtime_dir;
    Launch first(runtime_dir.path(), {}, runtime_dir.path());
    ASSERT_EQ(first.line(), "ready");
    ASSERT_TRUE(first.wait_until_idle());
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(runtime_dir / "com.tandrel.probe.sock"));

    // With the first one gone, the next launch is the running instance itself.
    Launch next(runtime_dir.path(), {}, runtime_dir.path());
    EXPECT_EQ(next.line(), "ready");
}

TEST(SingleInstance, AStaleSocketOfACrashedInstanceDoesNotBlockTheNextLaunch) {
    tandrel::testing::TempDir runtime_dir;
    {
        Launch crashed(runtime_dir.path(), {}, runtime_dir.path());
        ASSERT_EQ(crashed.line(), "ready");
        ::kill(crashed.pid(), SIGKILL);
        crashed.wait();
    }
    ASSERT_TRUE(std::filesystem::exists(runtime_dir / "com.tandrel.probe.sock"));
    Launch next(runtime_dir.path(), {}, runtime_dir.path());
    EXPECT_EQ(next.line(), "ready");
}

// Launches started at the same moment, in threads released together so that their looks for a running
// instance overlap: each time exactly one becomes the running instance and every other hands itself to it.
TEST(SingleInstance, OfLaunchesAtTheSameMomentExactlyOneRunsAndTheOthersHandOverToIt) {
    using tandrel::shell::SingleInstance;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        tandrel::testing::TempDir runtime_dir;
        std::atomic<int> handed{0};
        std::unique_ptr<SingleInstance> guards[2];
        std::latch start(2);
        std::vector<std::thread> launches;
        for (auto& guard : guards) {
            launches.emplace_back([&] {
                start.arrive_and_wait();
                guard = SingleInstance::acquire("com.tandrel.race", {{"tandrel"}, "/"}, runtime_dir.path());
                if (guard->role() == SingleInstance::Role::Primary) {
                    guard->start_listening([&](tandrel::shell::Launch) {
                        handed.fetch_add(1);
                        handed.notify_all();
                    });
                }
            });
        }
        for (auto& launch : launches) launch.join();
        int primaries = 0, handed_over = 0;
        for (auto& guard : guards) {
            primaries += guard->role() == SingleInstance::Role::Primary;
            handed_over += guard->role() == SingleInstance::Role::HandedOver;
        }
        ASSERT_EQ(primaries, 1);
        ASSERT_EQ(handed_over, 1);
        handed.wait(0);   // the receipt went out before the callback runs
        EXPECT_EQ(handed.load(), 1);
    }
}

// The running instance takes a launch only from a message that is one whole JSON value and nothing more, and
// acknowledges only what it takes: a raw NUL does not end the message early.
TEST(SingleInstance, OnlyAWholeLaunchMessageIsTaken) {
    using tandrel::shell::SingleInstance;
    using namespace std::string_literals;
    tandrel::testing::TempDir runtime_dir;
    std::mutex mutex;
    std::vector<std::string> taken;
    std::atomic<int> count{0};
    auto guard = SingleInstance::acquire("com.tandrel.framing", {{"tandrel"}, "/"}, runtime_dir.path());
    ASSERT_EQ(guard->role(), SingleInstance::Role::Primary);
    guard->start_listening([&](tandrel::shell::Launch launch) {
        {
            std::lock_guard lock(mutex);
            taken.push_back(launch.cwd);
        }
        count.fetch_add(1);
        count.notify_all();
    });
    // Sends one framed message as a later launch would and answers whether its receipt came back.
    const auto hand = [&](const std::string& body) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, guard->socket_path().c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const auto length = static_cast<std::uint32_t>(body.size());
        const std::string frame = std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                              static_cast<char>(length >> 8), static_cast<char>(length)} + body;
        EXPECT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        // A message that is not taken is answered by the end of the connection; a lost receipt ends the wait.
        pollfd readable{fd, POLLIN, 0};
        char ack = 0;
        const bool acknowledged = ::poll(&readable, 1, 10'000) == 1 && ::read(fd, &ack, 1) == 1 && ack == 1;
        ::close(fd);
        return acknowledged;
    };
    const std::string whole = R"({"args":["tandrel","--relaunch-hidden"],"cwd":"/whole"})";
    struct Row {
        const char* name;
        std::string body;
        bool taken;
    };
    const std::vector<Row> rows = {
        {"a whole launch", whole, true},
        {"a launch, a NUL and another", whole + "\0"s + R"({"args":["tandrel"],"cwd":"/other"})", false},
        {"a launch and a NUL", whole + "\0"s, false},
        {"a NUL among the trailing blanks", whole + " \0 "s, false},
    };
    int expected = 0;
    for (const Row& row : rows) {
        EXPECT_EQ(hand(row.body), row.taken) << row.name;
        if (row.taken) {
            ++expected;
            ASSERT_TRUE(tandrel::runtime::wait_until([&] { return count.load() >= expected; })) << row.name;
        }
    }
    // The listener takes one connection at a time: once this last launch is in, every earlier one was handled.
    ASSERT_TRUE(hand(R"({"args":["tandrel"],"cwd":"/last"})"));
    ASSERT_TRUE(tandrel::runtime::wait_until([&] { return count.load() > expected; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(taken, (std::vector<std::string>{"/whole", "/last"}));
}

}  // namespace
