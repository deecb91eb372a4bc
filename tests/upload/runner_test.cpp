// The resume pass and its runner against the loopback service, on virtual time: recordings an earlier
// run left unfinished are finished, failed or kept exactly as their journals and the service say, and a
// recording that a live session still owns is never touched.

#include "upload/resume.hpp"
#include "upload/runner.hpp"
#include "upload/uploader.hpp"

#include "upload_fixture.hpp"

#include "shell/headless/headless_backend.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tandrel::upload::runner {
namespace {

using local_service::Fault;
using local_service::Route;
using namespace std::chrono_literals;
using testing::MiB;
using uploader::UploadOutcome;

// 2024-03-05T06:07:08.123456789Z, a modification time with every digit of its fraction.
constexpr std::int64_t kModifiedSeconds = 1709618828;
// With nine digits that all matter, a time cut to microseconds or milliseconds on its way to the
// service would show in the comparison of `recordingStoppedAt`.
constexpr long kModifiedNanos = 123456789;

// Passes made from this fixture share one set of claims and one gate, as passes within one process
// do, so a test can hold a claim or start a second pass and see how they affect each other.
class ResumePass : public testing::ServiceFixture {
protected:
    // Gives a new bundle on each call, but the claims and the gate in it are the fixture's own. A
    // test may therefore change one member, such as the client or the tray hook, without affecting
    // other passes.
    PassServices services() {
        PassServices s;
        s.recordings_dir = dir.path();
        s.api = api;
        s.tokens = store;
        s.active = active;
        s.gate = gate;
        s.settle_tray = [this](const std::filesystem::path& folder) {
            EXPECT_EQ(folder, dir.path());
            ++settled;
        };
        return s;
    }

    PassReport pass(PassServices s) {
        auto task = rt->spawn(run_pass(std::move(s)));
        // The pass may wait on virtual timers, so the clock has to be driven while it runs; a
        // plain join would leave such a wait hanging. A side effect is that other tasks on the
        // same clock go on as well.
        EXPECT_TRUE(drive_until([&] { return task.is_finished(); })) << "the pass did not end";
        auto joined = task.join_blocking();
        EXPECT_TRUE(joined) << joined.error().message;
        // If the pass ended in an exception, the test gets an empty report and fails on its size
        // check, after the message above has been printed.
        return joined ? *joined : PassReport{};
    }
    PassReport pass() { return pass(services()); }

    // A recording an earlier run left behind: its journal and `size` bytes of file, modified at a known time.
    std::filesystem::path leave(const journal::Journal& journal, std::uint64_t size) {
        const std::string bytes = testing::pattern(0, size);
        // The stream is a temporary and closes at the end of this statement. That has to happen
        // before the time is set below, since a later flush would replace the modification time
        // with the present one.
        std::ofstream(journal.file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The first entry is the access time and the second the modification time; both get the
        // same value.
        const timespec times[2] = {{kModifiedSeconds, kModifiedNanos}, {kModifiedSeconds, kModifiedNanos}};
        EXPECT_EQ(::utimensat(AT_FDCWD, journal.file.c_str(), times, 0), 0);
        return write_journal(journal);
    }

    // Runs a live upload of `size` bytes until `parts` parts are committed, then cuts it off the way a
    // crash would: the journal stays as the last write left it, the capture never finished.
    journal::Journal crash_while_recording(const Uuid& id, std::uint64_t size, std::size_t parts) {
        journal::Journal journal = testing::new_journal(dir.path(), id);
        const auto path = write_journal(journal);
        testing::GrowingFile file(journal.file);
        auto task = rt->spawn(uploader::run_upload(path, uploader::UploadPolicy::standard(), api, file.receiver(),
                                                   std::nullopt));
        file.grow(size);
        // The journal on disk is polled, not the service, because what counts after a crash is
        // what had been written down. An unreadable or absent journal simply means waiting on.
        EXPECT_TRUE(runtime::wait_until([&] {
            auto j = journal::Journal::load(path);
            return j && j->meeting_id && j->parts.size() == parts;
        }));
        task.abort();
        // Aborting does not end the task on the spot. The journal is read after the task has
        // finished, so that no write of the task can come between the reading and the resume pass.
        EXPECT_TRUE(runtime::wait_until([&] { return task.is_finished(); }));
        auto left = journal::Journal::load(path);
        EXPECT_TRUE(left);
        // Set last, once the file has stopped growing, because writing to it would move the
        // modification time again.
        const timespec times[2] = {{kModifiedSeconds, kModifiedNanos}, {kModifiedSeconds, kModifiedNanos}};
        EXPECT_EQ(::utimensat(AT_FDCWD, journal.file.c_str(), times, 0), 0);
        return *left;
    }

    // The service chooses the meeting id itself, so the recording is found by the id that the
    // client sent when it registered. The result is empty if no recording carries that id.
    std::string meeting_of(const Uuid& id) const {
        for (const auto& record : service->recordings()) {
            if (record.client_start_id == id.to_string()) return record.meeting_id;
        }
        return {};
    }

    // `bytes` must be read before the pass, because a finalized upload deletes its recording. The
    // hash checks the whole as the service assembled it, and the parts are compared as well. A
    // failed ASSERT in here leaves this helper, not the test that called it.
    void expect_finalized_whole(const Uuid& id, const std::string& bytes) {
        auto record = service->recording(meeting_of(id));
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->finalized);
        EXPECT_EQ(record->sha256, testing::sha256_hex(bytes));
        expect_parts_match(bytes, meeting_of(id));
    }

    std::shared_ptr<active::ActiveUploads> active = std::make_shared<active::ActiveUploads>();
    std::shared_ptr<PassGate> gate = std::make_shared<PassGate>();
    // Incremented inside a pass's task while the test may be polling it, hence atomic.
    std::atomic<int> settled{0};
};

// Which one is older is not in the ids: a test has to give the journals different start times for
// the names to hold.
const Uuid kOlder = Uuid::parse("a1a1a1a1-0000-4000-8000-000000000001").value();
const Uuid kNewer = Uuid::parse("b2b2b2b2-0000-4000-8000-000000000002").value();

// ---- recordings cut short -------------------------------------------------------------------------------------

TEST_F(ResumePass, ARecordingCutShortByACrashIsClosedFromItsFileAndResumed) {
    // One part is committed and the rest of the 9 MiB is in the file alone, so there is something
    // left for the resume to send.
    const journal::Journal left = crash_while_recording(kOlder, 9 * MiB, 1);
    ASSERT_FALSE(left.capture_done);
    const std::string bytes = testing::file_bytes(left.file);
    // The interrupted upload made requests of its own, among them the registration. Without this
    // the counts below would include them.
    service->clear_requests();

    // Has to exist before the pass starts, or the line naming the outcome would go unrecorded.
    diagnostics::Capture captured;
    const PassReport report = pass();
    ASSERT_EQ(report.outcomes.size(), 1u);
    // The meeting id is the one in the old journal: the pass carries on with the existing upload
    // and, as the counts below confirm, registers nothing new.
    EXPECT_EQ(report.outcomes[0].second, UploadOutcome::finalized(*left.meeting_id));
    EXPECT_EQ(testing::lines_containing(captured, fmt::format("resume of {}: Finalized {{ meeting_id: \"{}\" }}",
                                                              kOlder.to_string(), *left.meeting_id)),
              1u)
        << captured.text();

    EXPECT_EQ(service->count(Route::Resume), 1u);
    EXPECT_EQ(service->count(Route::Status), 0u);  // the pass marked it "Uploading" itself
    EXPECT_EQ(service->count(Route::CreateRecording), 0u);
    expect_finalized_whole(kOlder, bytes);
    auto record = service->recording(*left.meeting_id);
    // The capture never wrote a stop time, so the pass takes the modification time of the file
    // instead, down to the last nanosecond.
    EXPECT_EQ(record->finalize_body->at("recordingStoppedAt"), "2024-03-05T06:07:08.123456789Z");
    // Journal and recording both go once the service has finalized the upload; keeping either
    // would leave a later pass something to find.
    EXPECT_FALSE(std::filesystem::exists(journal::journal_path(dir.path(), kOlder)));
    EXPECT_FALSE(std::filesystem::exists(left.file));
    EXPECT_EQ(settled, 1);
    expect_no_violations();
}

TEST_F(ResumePass, ARecordingNeverRegisteredIsUploadedFromTheStart) {
    // A fresh journal has no meeting id, so there is nothing to ask the service about: the pass
    // registers the recording and does not call the resume route.
    const journal::Journal journal = testing::new_journal(dir.path(), kOlder);
    leave(journal, 3 * MiB + 5);
    const std::string bytes = testing::file_bytes(journal.file);

    const PassReport report = pass();
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_TRUE(report.outcomes[0].second.is(UploadOutcome::Kind::Finalized));
    EXPECT_EQ(service->count(Route::CreateRecording), 1u);
    EXPECT_EQ(service->count(Route::Resume), 0u);
    EXPECT_EQ(service->count(Route::Status), 0u);
    expect_finalized_whole(kOlder, bytes);
}

TEST_F(ResumePass, ARestartAnswerSendsTheWholeFileAgain) {
    const journal::Journal left = crash_while_recording(kOlder, 17 * MiB, 2);
    // The service no longer knows the parts that the journal lists as committed, which is what
    // makes it answer with a restart.
    service->forget_upload(*left.meeting_id);
    const std::string bytes = testing::file_bytes(left.file);
    service->clear_requests();

    const PassReport report = pass();
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_TRUE(report.outcomes[0].second.is(UploadOutcome::Kind::Finalized));
    // Had the journal's two parts been kept, just the last one would have been sent and the count
    // would be 1.
    EXPECT_EQ(service->count(Route::UploadPart), 3u);  // 1 and 2 again, then the last
    expect_finalized_whole(kOlder, bytes);
}

TEST_F(ResumePass, AFinalizedAnswerDeletesTheRecording) {
    journal::Journal journal = testing::new_journal(dir.path(), kOlder);
    journal.meeting_id = "m-done";
    journal.internal_token = "it";
    journal.capture_done = true;
    journal.state = journal::JournalState::uploading();
    leave(journal, 1000);
    // The service holds no such meeting; the scripted answer alone tells the pass that the upload
    // is already complete. It must then delete the local files without sending any of the 1000
    // bytes.
    service->script(Route::Resume, Fault::success({{"action", "finalized"}}));

    const PassReport report = pass();
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_EQ(report.outcomes[0].second, UploadOutcome::finalized("m-done"));
    EXPECT_FALSE(std::filesystem::exists(journal::journal_path(dir.path(), kOlder)));
    EXPECT_FALSE(std::filesystem::exists(journal.file));
    EXPECT_EQ(service->count(Route::UploadPart), 0u);
}

// ---- what stays for later -----------------------------------------------------------------------------------

TEST_F(ResumePass, AResumeThatFailsKeepsOrFailsTheJournalByTheError) {
    local_service::LocalService gone_service;  // a port that answers nothing once stopped
    const std::string dead = gone_service.base_url();
    gone_service.stop();
    struct Case {
        const char* name;
        std::optional<Fault> fault;  // none: no network at all
        UploadOutcome::Kind outcome;
    };
    const std::vector<Case> cases{
        {"network down", std::nullopt, UploadOutcome::Kind::Interrupted},
        {"service busy", Fault::error(503, "BUSY", "later"), UploadOutcome::Kind::Interrupted},
        {"refused", Fault::error(400, "BAD_REQUEST", "no such upload"), UploadOutcome::Kind::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = Uuid::random_v4();
        journal::Journal journal = testing::new_journal(dir.path(), id);
        // Having a meeting id and a token, and a capture that is done, the journal leads straight
        // to the resume request, which is the call this test makes fail.
        journal.meeting_id = "m-" + id.to_string();
        journal.internal_token = "it";
        journal.capture_done = true;
        journal.stopped_at = started_at + 1h;
        journal.state = journal::JournalState::uploading();
        journal.parts = {{1, "\"e1\"", 8 * MiB}};
        const auto path = leave(journal, 9 * MiB);
        // Compared byte for byte later: an interrupted resume may not even rewrite the journal
        // with the same content.
        const std::string before = testing::file_bytes(path);

        PassServices s = services();
        if (c.fault) {
            service->script(Route::Resume, *c.fault);
        } else {
            // The client is given the same token store, so the pass still counts as signed in and
            // gets as far as the network failure.
            s.api = std::make_shared<auth::api::ApiClient>(dead, store);
        }
        const PassReport report = pass(std::move(s));
        ASSERT_EQ(report.outcomes.size(), 1u);
        EXPECT_EQ(report.outcomes[0].second.kind(), c.outcome) << report.outcomes[0].second.debug_text();
        // An interruption says nothing final about the upload, so the journal has to stay as it
        // was for a later pass. A refusal is final: it is written into the journal with the
        // service's own words as the reason.
        if (c.outcome == UploadOutcome::Kind::Interrupted) {
            EXPECT_EQ(testing::file_bytes(path), before);
        } else {
            EXPECT_EQ(journal::Journal::load(path)->state,
                      journal::JournalState::failed("HTTP 400 BAD_REQUEST: no such upload"));
            EXPECT_TRUE(resume::has_failed(dir.path()));
        }
        // Holds for all three cases: even a refused upload keeps its recording, which may be the
        // user's sole copy.
        EXPECT_TRUE(std::filesystem::exists(journal.file));
        std::filesystem::remove(path);  // one case at a time
    }
}

TEST_F(ResumePass, AMissingRecordingFailsOnceAndIsNeverTriedAgain) {
    const journal::Journal journal = testing::new_journal(dir.path(), kOlder);
    const auto path = write_journal(journal);  // no recording file
    EXPECT_FALSE(resume::has_failed(dir.path()));

    const PassReport first = pass();
    ASSERT_EQ(first.outcomes.size(), 1u);
    // The file is looked for before the service is contacted, so the failure needs no request; the
    // last check of this test confirms it for both passes.
    EXPECT_EQ(first.outcomes[0].second, UploadOutcome::failed("Recording file is missing"));
    EXPECT_EQ(journal::Journal::load(path)->state, journal::JournalState::failed("Recording file is missing"));
    EXPECT_TRUE(resume::has_failed(dir.path()));

    const std::string after_first = testing::file_bytes(path);
    const PassReport second = pass();
    // A journal marked as failed is passed over and does not appear in the report, and its bytes
    // stay the same.
    EXPECT_TRUE(second.outcomes.empty());
    EXPECT_EQ(testing::file_bytes(path), after_first);
    // The tray is settled after the second pass too, although that pass had nothing to upload.
    EXPECT_EQ(settled, 2);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(ResumePass, TheOlderRecordingGoesFirstAndAFailedOneDoesNotStopTheOthers) {
    // Written before the older one, so an order taken from when the files were created would come
    // out wrong.
    journal::Journal newer = testing::new_journal(dir.path(), kNewer);
    newer.started_at = started_at + 1h;
    leave(newer, 2 * MiB);
    journal::Journal failed = testing::new_journal(dir.path(), Uuid::random_v4());
    // This has the earliest start of the three, so it would come first if failed journals were
    // taken up at all.
    failed.started_at = started_at - 1h;
    failed.state = journal::JournalState::failed("Recording file is missing");
    write_journal(failed);
    journal::Journal older = testing::new_journal(dir.path(), kOlder);
    leave(older, 1 * MiB);
    { std::ofstream(dir / "damaged.json") << "{"; }

    const PassReport report = pass();
    // Two of the four journals are reported: the failed one and the one that cannot be parsed are
    // skipped without stopping the pass.
    ASSERT_EQ(report.outcomes.size(), 2u);
    EXPECT_EQ(report.outcomes[0].first, kOlder);
    EXPECT_EQ(report.outcomes[1].first, kNewer);
    EXPECT_TRUE(report.outcomes[0].second.is(UploadOutcome::Kind::Finalized));
    EXPECT_TRUE(report.outcomes[1].second.is(UploadOutcome::Kind::Finalized));
    EXPECT_TRUE(resume::has_failed(dir.path()));
    // A journal that cannot be parsed is left exactly as found, not deleted or replaced.
    EXPECT_EQ(testing::file_bytes(dir / "damaged.json"), "{");
}

TEST_F(ResumePass, AJournalNamingAnotherFolderTakesTheRecordingBesideItOrFails) {
    // The data folder was moved or restored: "file" still names the recording where it used to be.
    struct Case {
        const char* name;
        bool recording_beside;
    };
    for (const Case& c : {Case{"recording beside the journal", true}, Case{"no recording beside it", false}}) {
        SCOPED_TRACE(c.name);
        const Uuid id = Uuid::random_v4();
        journal::Journal journal = testing::new_journal(dir.path(), id);
        journal.capture_done = true;
        journal.stopped_at = journal.started_at + 60s;
        const std::string bytes = testing::pattern(0, 3 * MiB + 7);
        if (c.recording_beside) {
            std::ofstream(journal.file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        // The recording was written to this path before the journal was pointed elsewhere. The
        // file name stays the same, and that name is what lets the pass find it next to the
        // journal.
        const std::filesystem::path beside = journal.file;
        journal.file = "/old/home/recordings" / beside.filename();
        const auto path = write_journal(journal);

        diagnostics::Capture captured;
        const PassReport report = pass();
        ASSERT_EQ(report.outcomes.size(), 1u);
        EXPECT_EQ(report.outcomes[0].first, id);
        if (c.recording_beside) {
            EXPECT_TRUE(report.outcomes[0].second.is(UploadOutcome::Kind::Finalized));
            expect_finalized_whole(id, bytes);
            // The file that was actually uploaded is the one deleted, even though the journal
            // named a different path.
            EXPECT_FALSE(std::filesystem::exists(beside));
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(report.outcomes[0].second, UploadOutcome::failed("Recording file is missing"));
            EXPECT_EQ(journal::Journal::load(path)->state, journal::JournalState::failed("Recording file is missing"));
            EXPECT_TRUE(resume::has_failed(dir.path()));
            // The failure is logged under the recording's id one time, not once for the old path
            // and again for the folder searched.
            EXPECT_EQ(testing::lines_containing(captured, fmt::format("resume of {}: ", id.to_string())), 1u)
                << captured.text();
            std::filesystem::remove(path);  // one case at a time
        }
    }
}

TEST_F(ResumePass, ARecordingThatIsNotARegularFileFailsOrIsRetiredAndNothingIsReadThroughIt) {
    // Something other than the file the engine wrote stands in the recording's place. What lies behind it is
    // never uploaded, and what stands there is left for the user to look at. An unfinished upload fails; one
    // that the service had already finalised needs nothing read, and its journal goes as when the recording
    // itself is gone.
    struct Road {
        const char* name;
        journal::JournalState state;
        bool retired;
    };
    const Road roads[] = {
        {"while capturing", journal::JournalState::capturing(), false},
        {"while uploading", journal::JournalState::uploading(), false},
        {"finalised", journal::JournalState::finalized(), true},
    };
    const testing::OutsideFile outside;
    for (const Road& road : roads) {
        for (const testing::StandIn& c : testing::stand_ins(outside)) {
            SCOPED_TRACE(fmt::format("{}: {}", road.name, c.name));
            const Uuid id = Uuid::random_v4();
            journal::Journal journal = testing::new_journal(dir.path(), id);
            journal.state = road.state;
            // A journal still capturing has no stop time and no meeting yet, while the other two
            // states come after both are known. The fields are set to match, so that the state is
            // what decides the outcome.
            if (road.state.kind() != journal::JournalState::Kind::Capturing) {
                journal.capture_done = true;
                journal.stopped_at = journal.started_at + 60s;
                journal.meeting_id = "meeting-of-" + id.to_string();
            }
            c.put(journal.file);
            const auto path = write_journal(journal);
            service->clear_requests();

            diagnostics::Capture captured;
            const PassReport report = pass();
            ASSERT_EQ(report.outcomes.size(), 1u);
            // The text that the log is searched for below: expected once when the pass tried to
            // open the recording, and not at all when it had no need to.
            const std::string refused =
                fmt::format("could not read the recording: {} is not a regular file", journal.file.string());
            if (road.retired) {
                EXPECT_EQ(report.outcomes[0].second, UploadOutcome::finalized(*journal.meeting_id));
                EXPECT_FALSE(std::filesystem::exists(path)) << "the journal is left";
                // Can be asked for the whole folder because the cases before this one removed
                // their failed journals.
                EXPECT_FALSE(resume::has_failed(dir.path()));
                EXPECT_EQ(testing::lines_containing(captured, refused), 0u) << captured.text();
            } else {
                EXPECT_EQ(report.outcomes[0].second, UploadOutcome::failed("Recording file is not a regular file"));
                const auto left = journal::Journal::load(path);
                ASSERT_TRUE(left) << "the journal is gone";
                EXPECT_EQ(left->state, journal::JournalState::failed("Recording file is not a regular file"));
                EXPECT_EQ(testing::lines_containing(captured, refused), 1u) << captured.text();
            }
            // Checked for both outcomes: even the finalized journal is retired without asking the
            // service.
            EXPECT_TRUE(service->requests().empty());
            EXPECT_TRUE(service->recordings().empty());
            // `symlink_status` describes the entry itself. `status` would follow a link and report
            // on its target, hiding whether the link had been replaced or removed.
            EXPECT_EQ(std::filesystem::symlink_status(journal.file).type(), c.left);
            EXPECT_EQ(testing::file_bytes(outside.path), outside.bytes);
            // For a link this removes the link and not its target, so the outside file is there
            // for the next case.
            std::filesystem::remove(journal.file);  // one case at a time
            std::filesystem::remove(path);
        }
    }
}

TEST_F(ResumePass, TheLeftoversOfAKilledJournalWriteGoAndNothingElse) {
    const Uuid leftover = Uuid::random_v4();
    const Uuid live = Uuid::random_v4();
    // Held to the end of the test, so that the pass sees the recording as owned by a session while
    // it clears up.
    std::optional<active::ClaimGuard> session_claim = active->try_claim(live);
    ASSERT_TRUE(session_claim);
    const std::string uuid = Uuid::random_v4().to_string();
    std::string upper = uuid;
    // The cast to `unsigned char` is needed because `std::toupper` is undefined for negative
    // values, which a plain `char` may have.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string name;
        bool removed;
    };
    // A name is removed if it is a whole recording id, then `.json.`, then a lower-case UUID, then
    // `.tmp`, with nothing after it, and no session claims that id. Each row kept departs from
    // this in one respect: a claim, upper case, no second UUID, a suffix, another extension, or a
    // missing or different first part.
    const std::vector<Case> cases = {
        {leftover.to_string() + ".json." + uuid + ".tmp", true},
        {live.to_string() + ".json." + uuid + ".tmp", false},    // its session may be writing it now
        {leftover.to_string() + ".json." + upper + ".tmp", false},
        {leftover.to_string() + ".json.tmp", false},
        {leftover.to_string() + ".json." + uuid + ".tmp.keep", false},
        {leftover.to_string() + ".webm." + uuid + ".tmp", false},
        {"notes.json." + uuid + ".tmp", false},
        {"." + uuid + ".tmp", false},
    };
    for (const Case& c : cases) std::ofstream(dir / c.name) << "{";

    const PassReport report = pass();
    EXPECT_TRUE(report.ran);
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
    // The pass may neither release nor take over a claim it found.
    EXPECT_TRUE(active->is_claimed(live));
}

// ---- when a pass does nothing ------------------------------------------------------------------------------------

TEST_F(ResumePass, SignedOutNothingIsReadOrChanged) {
    const journal::Journal journal = testing::new_journal(dir.path(), kOlder);
    const auto path = leave(journal, 1 * MiB);
    const std::string before = testing::file_bytes(path);
    // The journal and the recording are ready to be uploaded, so the missing sign-in is what holds
    // the pass back.
    ASSERT_TRUE(store->clear());

    const PassReport report = pass();
    // The pass counts as having run, unlike one that found the gate taken, and it still settles
    // the tray.
    EXPECT_TRUE(report.ran);
    EXPECT_TRUE(report.outcomes.empty());
    EXPECT_EQ(testing::file_bytes(path), before);
    EXPECT_EQ(settled, 1);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(ResumePass, APassThatFindsAnotherRunningEndsAtOnce) {
    const journal::Journal journal = testing::new_journal(dir.path(), kOlder);
    leave(journal, 9 * MiB);
    // Keeps the first pass inside its upload for 100 virtual seconds, long enough for the second
    // to start and end meanwhile.
    service->script(Route::UploadPart, Fault::delay_by(100s));
    auto first = rt->spawn(run_pass(services()));
    // The claim is taken inside the pass, so once it is visible the first pass is known to hold
    // the gate. Starting the second earlier could let it win.
    ASSERT_TRUE(runtime::wait_until([&] { return active->is_claimed(kOlder); }));

    const PassReport second = pass();  // drives virtual time: the first pass goes on meanwhile
    EXPECT_FALSE(second.ran);
    EXPECT_TRUE(active->is_claimed(kOlder));  // the second pass did not touch it

    ASSERT_TRUE(drive_until([&] { return first.is_finished(); }));
    auto report = first.join_blocking();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->outcomes.size(), 1u);
    EXPECT_TRUE(report->outcomes[0].second.is(UploadOutcome::Kind::Finalized));
    EXPECT_EQ(settled, 1);  // only the pass that ran settled the tray
    // The gate and the claims are given back when the pass ends; if they were not, later passes
    // would find the gate taken or skip this recording.
    EXPECT_TRUE(gate->is_free());
    EXPECT_TRUE(active->is_empty());
}

TEST_F(ResumePass, ARecordingItsSessionStillOwnsIsNeverTouched) {
    // The live session claims the recording before its files exist and holds the claim until its wait
    // for the upload ends, even when the upload task itself ended early.
    std::optional<active::ClaimGuard> session_claim = active->try_claim(kOlder);
    ASSERT_TRUE(session_claim);
    const journal::Journal journal = testing::new_journal(dir.path(), kOlder);
    const auto path = write_journal(journal);
    testing::GrowingFile file(journal.file);
    file.grow(9 * MiB);

    // A client with an empty token store makes the upload task end early while the capture goes
    // on. The passes below use the fixture's signed-in client, so they could upload this
    // recording; the claim is the one thing stopping them.
    auto signed_out = std::make_shared<auth::api::ApiClient>(service->base_url(),
                                                             std::make_shared<auth::tokens::MemoryTokenStore>());
    auto live = rt->spawn(uploader::run_upload(path, uploader::UploadPolicy::standard(), signed_out, file.receiver(),
                                               std::nullopt));
    ASSERT_TRUE(runtime::wait_until([&] { return live.is_finished(); }));
    EXPECT_EQ(live.join_blocking().value(), UploadOutcome::interrupted("signed out"));

    // The engine is still writing; passes come and go.
    for (int i = 0; i < 2; ++i) {
        // The file grows between passes, so a pass that took it up would upload a recording whose
        // end is not written yet.
        file.grow(1 * MiB);
        const PassReport report = pass();
        EXPECT_TRUE(report.outcomes.empty());
    }
    EXPECT_TRUE(service->recordings().empty());
    EXPECT_TRUE(std::filesystem::exists(journal.file));
    // Neither the upload that ended early nor the passes may have closed the journal, since the
    // capture is still running.
    EXPECT_EQ(journal::Journal::load(path)->state, journal::JournalState::capturing());

    // The capture ends and the session's wait is over: the next pass takes the whole file up.
    file.grow(123);
    file.finish(started_at + 5min);
    // Releases the claim after the capture has been finished. In the other order a pass could take
    // up a file that is still being written.
    session_claim.reset();
    // Read once the file has its final length and before the pass, which deletes it after
    // finalizing.
    const std::string bytes = testing::file_bytes(journal.file);
    const PassReport report = pass();
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_TRUE(report.outcomes[0].second.is(UploadOutcome::Kind::Finalized));
    expect_finalized_whole(kOlder, bytes);
}

// ---- the runner -------------------------------------------------------------------------------------------------

TEST_F(ResumePass, TheRunnerPassesAtOnceAndThenEveryFiveMinutes) {
    // A pass begins by asking for its services, on the runner's task, before any request: the virtual
    // clock's advance returns only once the work it woke has run that far, so a pass begun too early is
    // counted here at once, not after its requests.
    std::atomic<int> begun{0};
    // The callback is asked for new services before each pass, so counting its calls counts the
    // passes as they begin, while `settled` counts them as they end.
    auto runner = rt->spawn(run_periodically([this, &begun] {
        ++begun;
        return services();
    }));
    ASSERT_TRUE(runtime::wait_until([&] { return settled == 1; }));
    EXPECT_EQ(begun, 1);
    clock->advance(299s);
    EXPECT_EQ(begun, 1) << "no pass before five minutes";
    // 299 + 1 = 300 s, exactly the five minutes: the pass starts at that moment and not a step
    // later.
    clock->advance(1s);
    EXPECT_EQ(begun, 2);
    ASSERT_TRUE(runtime::wait_until([&] { return settled == 2; }));
    clock->advance(299s);
    EXPECT_EQ(begun, 2);
    clock->advance(1s);
    EXPECT_EQ(begun, 3);
    ASSERT_TRUE(runtime::wait_until([&] { return settled == 3; }));
    runner.abort();
}

TEST_F(ResumePass, ThePassAfterOneThatThrewRunsOnTime) {
    std::atomic<int> begun{0};
    diagnostics::Capture captured;
    auto runner = rt->spawn(run_periodically([this, &begun] {
        PassServices s = services();
        // Throws in the first pass alone. The hook replaces the counting one, so that pass leaves
        // `settled` at 0.
        if (++begun == 1) s.settle_tray = [](const std::filesystem::path&) { throw std::runtime_error("tray gone"); };
        return s;
    }));
    // With `settled` unchanged by the failed pass, the log line is the sign that it is over.
    ASSERT_TRUE(runtime::wait_until([&] { return testing::lines_containing(captured, "resume pass failed: tray gone") == 1; }))
        << captured.text();
    clock->advance(PASS_EVERY);
    EXPECT_EQ(begun, 2);
    // This 1 comes from the second pass, which used the ordinary hook: the exception ended one
    // pass and not the runner.
    ASSERT_TRUE(runtime::wait_until([&] { return settled == 1; }));
    EXPECT_FALSE(runner.is_finished());
    // The pass that threw must have given the gate back as well, or the second would have found it
    // taken and would not have settled the tray.
    EXPECT_TRUE(gate->is_free());
    runner.abort();
}

// ---- the application's wiring ----------------------------------------------------------------------------

class AppWiring : public ResumePass {
protected:
    // A headless application whose data folder lies in the test's folder, with the states a pass needs.
    void start_app(bool with_tray) {
        // A failed ASSERT in here returns from this function alone, so the calling test would go
        // on with an application that is absent or not started.
        shell::headless::Options options;
        options.data_home = dir.path() / "home";
        shell::Context context;
        context.package = {"Tandrel", "0.4.1", "com.tandrel.desktop", "tandrel-desktop"};
        shell::Builder builder;
        // The application's runtime uses the fixture's clock, so `clock->advance` and
        // `drive_until` move its timers as well.
        builder.args({"tandrel"}).runtime(app_runtime);
        auto built = builder.build(std::move(context), std::make_unique<shell::headless::HeadlessBackend>(options));
        ASSERT_TRUE(built);
        app.emplace(std::move(*built));
        ASSERT_TRUE(app->start({}));
        auto handle = app->handle();
        // The states are the fixture's own objects, registered by type. A pass started through the
        // application therefore talks to the loopback service and uses the same claims and gate
        // that the test can look at.
        handle.manage<auth::api::ApiClient>(api);
        handle.manage<auth::tokens::TokenStore>(store);
        handle.manage<active::ActiveUploads>(active);
        handle.manage<PassGate>(gate);
        // Without the tray this one state stays unregistered, which is what the death test at the
        // end needs.
        if (with_tray) {
            handle.manage<TraySettling>(std::make_shared<TraySettling>(
                TraySettling{[this](const shell::AppHandle&, const std::filesystem::path& folder) {
                    EXPECT_EQ(folder, recordings);
                    ++settled;
                }}));
        }
    }
    void TearDown() override {
        // The application goes first, because its states and its runtime use what the base fixture
        // takes down.
        app.reset();
        ResumePass::TearDown();
    }

    // The data folder given to the headless backend, then the application's identifier, then
    // `recordings`. It is spelled out here so that `recordings_dir` is compared with a path it did
    // not compute.
    std::filesystem::path recordings = dir.path() / "home" / "com.tandrel.desktop" / "recordings";
    std::shared_ptr<runtime::Runtime> app_runtime = std::make_shared<runtime::Runtime>(clock);
    std::optional<shell::App> app;
};

TEST_F(AppWiring, PassesRunOnTheAppsRecordingsFolderAndSettleTheTray) {
    start_app(true);
    auto handle = app->handle();
    EXPECT_EQ(recordings_dir(handle), recordings);
    // The test writes its recording before any pass has run, so it has to make the folder itself.
    std::filesystem::create_directories(recordings);
    journal::Journal left = testing::new_journal(recordings, kOlder);
    const std::string bytes = testing::pattern(0, 3 * MiB);
    std::ofstream(left.file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // With the capture closed and a stop time in the journal, the pass has no need of the file's
    // modification time, which is not set here.
    left.capture_done = true;
    left.stopped_at = left.started_at + 60s;
    // Saved under the application's folder explicitly, at the path where a pass over `recordings`
    // looks for this id.
    ASSERT_TRUE(journal::save(journal::journal_path(recordings, kOlder), left));

    // A single pass on request, through the states registered with the application and not through
    // `services()`.
    auto now = app_runtime->spawn(run_now(handle));
    ASSERT_TRUE(drive_until([&] { return now.is_finished(); }));
    EXPECT_EQ(settled, 1);
    expect_finalized_whole(kOlder, bytes);
    EXPECT_FALSE(std::filesystem::exists(left.file));

    // The runner: a pass at once, the next after five minutes.
    auto runner = app_runtime->spawn(start(handle));
    ASSERT_TRUE(drive_until([&] { return settled == 2; }, 1ms));
    // Still the one registration from `run_now`: the runner's first pass found the folder empty of
    // work, but settled the tray all the same.
    EXPECT_EQ(service->count(Route::CreateRecording), 1u);
    clock->advance(PASS_EVERY);
    ASSERT_TRUE(drive_until([&] { return settled == 3; }, 1ms));
    runner.abort();
}

TEST_F(AppWiring, APassWithoutTheTraysStateIsABrokenProgram) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The application is started inside the statement, so this happens in the child process and
    // `app` stays empty in the parent. The pattern is a regular expression, which is why the
    // parentheses of the message are escaped, and `.*` allows for whatever stands before the
    // type's name.
    EXPECT_DEATH(
        {
            start_app(false);
            (void)services_of(app->handle());
        },
        "state\\(\\) called before manage\\(\\) for .*TraySettling");
}

}  // namespace
}  // namespace tandrel::upload::runner
