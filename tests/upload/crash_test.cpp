// Crash safety with a real process: a child uploads a growing recording and is killed with SIGKILL at the
// worst moments; a resume pass in this process must then leave the service holding exactly the file's
// bytes, finalised once, with no part number ever carrying bytes from another offset.

#include "upload/runner.hpp"

#include "upload_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tandrel::upload {
namespace {

using local_service::Fault;
using local_service::Route;
using testing::MiB;
using uploader::UploadOutcome;
using namespace std::chrono_literals;

const Uuid kId = Uuid::parse("c3c3c3c3-1111-4222-8333-444444444444").value();

// The child process, fed through its stdin.
class Child {
public:
    Child(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        input_ = fds[1];
    }
    ~Child() {
        kill();
        if (input_ >= 0) ::close(input_);
    }

    bool started() const { return pid_ > 0; }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class CrashSafety : public testing::ServiceFixture {
protected:
    void SetUp() override {
        journal_path = write_journal(journal);
        const auto session = service->create_session();
        // A long first wait keeps the child still between a lost answer and its retry, so the test kills
        // it in exactly that window.
        child = std::make_unique<Child>(std::vector<std::string>{UPLOAD_CRASH_CHILD, journal_path.string(),
                                                                 service->base_url(), "3600"});
        ASSERT_TRUE(child->started());
        child->say(fmt::format("session {} {}", session.access_token, session.refresh_token));
    }

    std::optional<journal::Journal> stored() const {
        auto loaded = journal::Journal::load(journal_path);
        if (!loaded) return std::nullopt;
        return *loaded;
    }

    std::string meeting() const {
        auto recordings = service->recordings();
        return recordings.size() == 1 ? recordings.front().meeting_id : std::string();
    }

    void grow(std::uint64_t bytes) { child->say(fmt::format("grow {}", bytes)); }

    // A new process's resume pass over the recordings folder.
    runner::PassReport resume_pass() {
        runner::PassServices s;
        s.recordings_dir = dir.path();
        s.api = api;
        s.tokens = store;
        s.active = std::make_shared<active::ActiveUploads>();
        s.gate = std::make_shared<runner::PassGate>();
        auto task = rt->spawn(runner::run_pass(std::move(s)));
        EXPECT_TRUE(drive_until([&] { return task.is_finished(); }));
        auto joined = task.join_blocking();
        return joined ? *joined : runner::PassReport{};
    }

    void expect_service_holds_exactly(const std::string& bytes) {
        auto record = service->recording(meeting());
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->finalized);
        EXPECT_EQ(record->size, bytes.size());
        EXPECT_EQ(record->sha256, testing::sha256_hex(bytes));
        expect_parts_match(bytes);
        EXPECT_EQ(service->count(Route::Finalize), 1u);
        EXPECT_FALSE(std::filesystem::exists(journal_path));
        EXPECT_FALSE(std::filesystem::exists(journal.file));
        expect_no_violations();
    }

    journal::Journal journal = testing::new_journal(dir.path(), kId);
    std::filesystem::path journal_path;
    std::unique_ptr<Child> child;
};

TEST_F(CrashSafety, KilledWhileRecordingAfterPartTwo) {
    grow(17 * MiB + 4321);
    ASSERT_TRUE(runtime::wait_until([&] { return stored() && stored()->parts.size() == 2; }, 60s));
    child->kill();
    ASSERT_FALSE(stored()->capture_done);
    const std::string bytes = testing::file_bytes(journal.file);
    ASSERT_EQ(bytes.size(), 17 * MiB + 4321);

    const runner::PassReport report = resume_pass();
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_TRUE(report.outcomes[0].second.is(UploadOutcome::Kind::Finalized)) << report.outcomes[0].second.debug_text();
    expect_service_holds_exactly(bytes);
}

TEST_F(CrashSafety, KilledAfterAPartWasStoredButBeforeTheJournalWasSaved) {
    grow(8 * MiB + 100);
    ASSERT_TRUE(runtime::wait_until([&] { return stored() && stored()->parts.size() == 1; }, 60s));
    service->script(Route::UploadPart, Fault::lose_answer());
    grow(8 * MiB);
    ASSERT_TRUE(runtime::wait_until([&] {
        auto record = service->recording(meeting());
        return record && record->parts.size() == 2;
    }, 60s));
    child->kill();
    ASSERT_EQ(stored()->parts.size(), 1u);  // the service holds a part the journal does not know
    const std::string bytes = testing::file_bytes(journal.file);

    const runner::PassReport report = resume_pass();
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_TRUE(report.outcomes[0].second.is(UploadOutcome::Kind::Finalized)) << report.outcomes[0].second.debug_text();
    std::size_t part_two = 0;
    for (const auto& request : service->requests()) {
        if (request.route == Route::UploadPart && request.target.ends_with("partNumber=2")) ++part_two;
    }
    EXPECT_EQ(part_two, 2u);  // sent again, from the same offset
    expect_service_holds_exactly(bytes);
}

TEST_F(CrashSafety, KilledAfterTheFinalisationWasAcceptedButBeforeTheDeletes) {
    service->script(Route::Finalize, Fault::lose_answer());
    grow(5 * MiB);
    child->say("finish");
    ASSERT_TRUE(runtime::wait_until([&] {
        auto record = service->recording(meeting());
        return record && record->finalized;
    }, 60s));
    child->kill();
    ASSERT_TRUE(std::filesystem::exists(journal_path));
    const std::string bytes = testing::file_bytes(journal.file);

    const runner::PassReport report = resume_pass();
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_EQ(report.outcomes[0].second, UploadOutcome::finalized(meeting()));
    EXPECT_EQ(service->count(Route::Resume), 1u);
    expect_service_holds_exactly(bytes);
}

}  // namespace
}  // namespace tandrel::upload
