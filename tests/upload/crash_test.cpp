// Crash safety with a real process, in the manner of SQLite's crash tests: a child uploads a recording and
// ends itself with SIGKILL at its 1st write point, then at its 2nd, and so on until it gets through. After
// every kill a resume pass in this process (the next run of the program) must leave the service holding
// exactly the file's bytes, finalised once, with no part number ever carrying bytes from another offset,
// and neither the journal nor the recording left behind.

#include "upload/runner.hpp"

#include "testing/child_process.hpp"
#include "upload_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace tandrel::upload {
namespace {

using local_service::Route;
using testing::MiB;
using uploader::UploadOutcome;

// Two parts while recording, a shorter third at the finish.
constexpr std::uint64_t kTotal = 17 * MiB + 4321;

class CrashSafety : public testing::ServiceFixture {
protected:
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

    std::string meeting_of(const Uuid& id) const {
        for (const auto& record : service->recordings()) {
            if (record.client_start_id == id.to_string()) return record.meeting_id;
        }
        return {};
    }

    std::size_t finalizations_of(const std::string& meeting) const {
        std::size_t found = 0;
        for (const auto& request : service->requests()) {
            if (request.route == Route::Finalize && request.status == 200 &&
                request.target.find("/" + meeting + "/") != std::string::npos) {
                ++found;
            }
        }
        return found;
    }
};

TEST_F(CrashSafety, KilledAtEveryWritePointInTurnTheNextProcessLeavesTheServiceWithExactlyTheFile) {
    const std::string bytes = testing::pattern(0, kTotal);
    bool got_through = false;
    for (int crash_at = 1; crash_at <= 40 && !got_through; ++crash_at) {
        SCOPED_TRACE(fmt::format("killed at write point {}", crash_at));
        const Uuid id = Uuid::random_v4();
        const journal::Journal journal = testing::new_journal(dir.path(), id);
        const auto journal_path = write_journal(journal);
        const auto session = service->create_session();
        const auto child = tandrel::testing::run_child(
            {UPLOAD_CRASH_CHILD, journal_path.string(), service->base_url(), std::to_string(crash_at), std::to_string(kTotal)},
            fmt::format("session {} {}\n", session.access_token, session.refresh_token));
        if (child.signal != SIGKILL) {
            // The upload ended before this point: every point has been tried.
            ASSERT_EQ(child.exit_code, 0) << child.err;
            EXPECT_NE(child.out.find("outcome Finalized"), std::string::npos) << child.out << child.err;
            EXPECT_GT(crash_at, 10) << "an upload of three parts passes more write points than that";
            got_through = true;
        }

        const runner::PassReport report = resume_pass();
        for (const auto& [handled, outcome] : report.outcomes) {
            EXPECT_EQ(handled, id);
            EXPECT_TRUE(outcome.is(UploadOutcome::Kind::Finalized)) << outcome.debug_text();
        }
        const std::string meeting = meeting_of(id);
        ASSERT_FALSE(meeting.empty()) << "registration is the first thing that happens";
        auto record = service->recording(meeting);
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->finalized);
        EXPECT_EQ(record->size, kTotal);
        EXPECT_EQ(record->sha256, testing::sha256_hex(bytes));
        expect_parts_match(bytes, meeting);
        EXPECT_EQ(finalizations_of(meeting), 1u);
        // Nothing is left on disk for a later pass, whichever step of the removal the kill cut short.
        EXPECT_FALSE(std::filesystem::exists(journal_path));
        EXPECT_FALSE(std::filesystem::exists(journal.file));
    }
    EXPECT_TRUE(got_through);
    expect_no_violations();
}

}  // namespace
}  // namespace tandrel::upload
