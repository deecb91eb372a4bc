// The upload of one growing recording against the loopback service, on virtual time: parts while the
// file grows, tails on quiet wakes, the finish, lost uploads and their resumption, and what a fault of
// the service, the network or the disk does to the journal and the files.

#include "upload/uploader.hpp"

#include "upload_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <vector>

namespace tandrel::upload::uploader {
namespace {

using local_service::Fault;
using local_service::Route;
using namespace std::chrono_literals;
using testing::MiB;

// The recording that SetUp adds runs under this fixed id. Tests that need further recordings give
// each a random one, because meeting_of finds the service's record by client start id and would
// mix up two alike.
const Uuid kId = Uuid::parse("6f1c2a9e-4b7d-4e21-9a55-3c0d8e7f1b42").value();

// One recording of the test: its journal, its growing file and its upload task.
struct Recording {
    // The journal as it was written before the upload began. The upload is given only the path, so
    // this copy never learns of parts, ids or states; use stored() for what the upload has saved
    // since.
    journal::Journal journal;
    std::filesystem::path journal_path;
    std::unique_ptr<testing::GrowingFile> file;
    // Holds nothing to wait for until start() has spawned the upload, so outcome() may only be
    // called after it.
    runtime::JoinHandle<UploadOutcome> task;
};

class Uploading : public testing::ServiceFixture {
protected:
    // Adds the default recording but does not start it, so a test can first script faults or
    // finish the file and choose for itself whether the upload meets a growing or a finished
    // recording.
    void SetUp() override { rec = &add(kId); }

    // Puts the journal on disk straight away, since run_upload loads it from its path. The growing
    // file uses the path named in the journal, which is how the upload and the test come to work
    // on the same file.
    Recording& add(const Uuid& id, std::string app_id = "us.zoom.xos", std::string app_name = "Zoom") {
        Recording& r = recordings.emplace_back();
        r.journal = testing::new_journal(dir.path(), id, std::move(app_id), std::move(app_name));
        r.journal_path = write_journal(r.journal);
        r.file = std::make_unique<testing::GrowingFile>(r.journal.file);
        return r;
    }

    // Without `chunks` the upload runs with no live audio. The file may already have been grown or
    // even finished by now: the upload picks its state up through the receiver, and several tests
    // rely on that.
    void start(Recording& r, std::optional<ChunkReceiver> chunks = std::nullopt) {
        r.task = rt->spawn(run_upload(r.journal_path, policy, api, r.file->receiver(), std::move(chunks)));
    }
    void start(std::optional<ChunkReceiver> chunks = std::nullopt) { start(*rec, std::move(chunks)); }

    // Waits for the upload's end, moving virtual time on so that retries and wakes come due.
    UploadOutcome outcome(Recording& r) {
        EXPECT_TRUE(drive_until([&] { return r.task.is_finished(); })) << "the upload did not end";
        auto joined = r.task.join_blocking();
        // A task that broke down is turned into a failed outcome carrying its message, so the
        // comparison in the test shows why instead of just that something went wrong.
        if (!joined) return UploadOutcome::failed("the upload task failed: " + joined.error().message);
        return *joined;
    }
    UploadOutcome outcome() { return outcome(*rec); }

    // Reads the file anew on each call, so two calls in one test may see different states. A
    // journal that is missing and one that does not load both give nullopt; after a finalised
    // upload nullopt is the normal result, as the journal is deleted.
    static std::optional<journal::Journal> stored(const Recording& r) {
        auto loaded = journal::Journal::load(r.journal_path);
        if (!loaded) return std::nullopt;
        return *loaded;
    }
    std::optional<journal::Journal> stored() const { return stored(*rec); }

    // Waits (real time only) until the journal lists `parts` committed parts.
    void wait_for_parts(std::size_t parts, const Recording* r = nullptr) {
        if (!r) r = rec;
        ASSERT_TRUE(runtime::wait_until([&] {
            auto j = stored(*r);
            // At least, not exactly: a later part may be committed between two polls, and an
            // equality test would then wait for a state already gone by. Tests that need the exact
            // number check it afterwards. For 0 parts a loadable journal is enough.
            return j && j->parts.size() >= parts;
        })) << "part " << parts << " was not committed";
    }

    // The journal gets its meeting id once the registration is through. Tests wait here before
    // they look up the service's record without checking for it, or before they move time on, so
    // that the wakes they count belong to the upload and not to its registration.
    void wait_until_attached() {
        ASSERT_TRUE(runtime::wait_until([&] {
            auto j = stored();
            return j && j->meeting_id;
        })) << "the recording was not registered";
    }

    // The service's id of a recording, found by its client start id.
    std::string meeting_of(const Recording& r) const {
        for (const auto& record : service->recordings()) {
            if (record.client_start_id == r.journal.client_start_id.to_string()) return record.meeting_id;
        }
        // Nothing is found until the service has created the recording. That is an ordinary answer
        // here, because some tests poll with it while the registration is still under way.
        return {};
    }
    std::string meeting() const { return meeting_of(*rec); }

    // Journal and recording go together: the upload removes both once the service has the
    // recording or has judged it too short. In the failed and interrupted cases the tests expect
    // the recording to stay.
    static void expect_deleted(const Recording& r) {
        EXPECT_FALSE(std::filesystem::exists(r.journal_path));
        EXPECT_FALSE(std::filesystem::exists(r.journal.file));
    }

    // `bytes` has to be read from the file before outcome() is awaited, since a finalised upload
    // deletes it. Size and hash cover the assembled recording, and the parts are compared as well,
    // so a part in the wrong place or sent with other bytes does not pass.
    void expect_service_holds(const Recording& r, const std::string& bytes) {
        auto record = service->recording(meeting_of(r));
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->finalized);
        EXPECT_EQ(record->size, bytes.size());
        EXPECT_EQ(record->sha256, testing::sha256_hex(bytes));
        expect_parts_match(bytes, meeting_of(r));
    }

    // The recording starts at 09:00:00.500, so 90 seconds later is 09:01:30.500, the text the
    // finalisation test expects. The half second shows that the milliseconds survive the way
    // through the journal and the request.
    UtcTime stop_time() const { return started_at + 90s; }

    UploadPolicy policy = UploadPolicy::standard();
    // A deque because its elements stay where they are when more are appended at the end: `rec`
    // and the references returned by add() remain valid while a test adds recordings. A vector
    // would move them.
    std::deque<Recording> recordings;
    Recording* rec = nullptr;
};

// ---- a growing file ---------------------------------------------------------------------------------------

TEST_F(Uploading, PartsGoUpWhileTheFileGrowsAndTheRestAtTheFinish) {
    start();
    // From here on the upload watches a file that is still empty, so the parts below can only come
    // from growth it notices while the capture runs.
    wait_until_attached();
    for (int i = 0; i < 8; ++i) rec->file->grow(1 * MiB);
    wait_for_parts(1);
    // The second part's eight steps begin only when the first part is in the journal, so each part
    // is seen to go up by itself during the capture and not both in one go at the end.
    for (int i = 0; i < 8; ++i) rec->file->grow(1 * MiB);
    wait_for_parts(2);
    rec->file->grow(4 * MiB);
    {
        auto record = service->recording(meeting());
        ASSERT_TRUE(record);
        // The file holds 20 MiB by now, but the last 4 MiB do not fill a part of 8 MiB and stay
        // behind until the finish. Part numbers start at 1, so at(2) is the newest part.
        EXPECT_EQ(record->parts.size(), 2u);
        EXPECT_EQ(record->parts.at(2).size, 8 * MiB);
        EXPECT_FALSE(record->finalized);
        // The service has heard of no status change yet: that request belongs to the finish, just
        // before the finalisation.
        EXPECT_FALSE(record->status);
    }
    rec->file->finish(stop_time());

    const std::string bytes = testing::file_bytes(rec->journal.file);
    EXPECT_EQ(outcome(), UploadOutcome::finalized(meeting()));
    expect_service_holds(*rec, bytes);
    auto record = service->recording(meeting());
    ASSERT_TRUE(record);
    // What remained after two whole parts: 20 MiB less 16 MiB is 4 MiB, or 4,194,304 bytes.
    EXPECT_EQ(record->parts.at(3).size, 4194304u);
    EXPECT_EQ(record->status, "UPLOADING");
    EXPECT_EQ(record->ended_at, "2024-01-01T09:01:30.500Z");
    EXPECT_EQ(record->finalize_body->at("recordingStoppedAt"), "2024-01-01T09:01:30.500Z");
    EXPECT_EQ(record->finalize_body->at("recordingStartedAt"), "2024-01-01T09:00:00.500Z");
    // Only a lower bound, because how often the heartbeat came due depends on how far outcome()
    // moved virtual time.
    EXPECT_GE(record->heartbeats, 1u);
    expect_deleted(*rec);
    expect_no_violations();
}

// The sizes sit around the 8 MiB border. Exactly 16 MiB must not produce an empty third part, 5
// MiB makes a single short part, which is also the last, and 8 MiB + 1 leaves a last part of one
// byte.
TEST_F(Uploading, TheFinishSendsWhatIsLeftAsTheLastPart) {
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> parts;  // the sizes the service ends up with
    };
    const std::vector<Case> cases{
        {16 * MiB, {8 * MiB, 8 * MiB}},
        {5 * MiB, {5 * MiB}},
        {8 * MiB + 1, {8 * MiB, 1}},
    };
    std::vector<Recording*> uploads;
    std::vector<std::string> files;
    // The uploads are started here without waiting for any of them, so the three run side by side,
    // and the second loop shows that their parts and journals do not get mixed up.
    for (const Case& c : cases) {
        Recording& r = add(Uuid::random_v4());
        r.file->grow(c.size);
        r.file->finish(stop_time());
        files.push_back(testing::file_bytes(r.journal.file));
        start(r);
        uploads.push_back(&r);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Recording& r = *uploads[i];
        const std::string& bytes = files[i];
        EXPECT_TRUE(outcome(r).is(UploadOutcome::Kind::Finalized)) << cases[i].size;
        expect_service_holds(r, bytes);
        auto record = service->recording(meeting_of(r));
        ASSERT_TRUE(record);
        std::vector<std::uint64_t> sizes;
        for (const auto& [number, part] : record->parts) sizes.push_back(part.size);
        EXPECT_EQ(sizes, cases[i].parts) << cases[i].size;
        expect_deleted(r);
    }
    expect_no_violations();
}

TEST_F(Uploading, TheJournalNamesAPartOnlyOnceItsAnswerHasArrived) {
    // The third part is stored at once but its answer is held; meanwhile the journal on disk lists the first
    // two with the service's etags (their save does not wait for the next answer) and never the third.
    service->script(Route::UploadPart, Fault::delay_by(0s), 2);
    // The two entries without delay use up the first two part requests, so this one falls on the
    // third. Its answer needs virtual time to arrive, and the waits below run on real time only,
    // so it stays held until outcome() moves the clock.
    service->script(Route::UploadPart, Fault::trickle(1, 30s));
    start();
    // Three whole parts and 1,000 bytes over. The small rest is no part of its own before the
    // finish, so no fourth request can blur the picture.
    rec->file->grow(24 * MiB + 1000);
    ASSERT_TRUE(runtime::wait_until([&] {
        auto record = service->recording(meeting());
        return record && record->parts.size() == 3;
    })) << "the third part was not stored";
    wait_for_parts(2);
    {
        auto j = stored();
        auto record = service->recording(meeting());
        ASSERT_TRUE(j && record);
        // Exactly two: wait_for_parts would also have accepted three, which is the very mistake
        // this test is after, a part entered in the journal before its answer came.
        ASSERT_EQ(j->parts.size(), 2u);
        for (const journal::CommittedPart& part : j->parts) {
            EXPECT_EQ(part.etag, record->parts.at(part.part_number).etag) << part.part_number;
            EXPECT_EQ(part.size, 8 * MiB);
        }
    }
    rec->file->finish(stop_time());
    const std::string bytes = testing::file_bytes(rec->journal.file);
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    expect_service_holds(*rec, bytes);
    expect_deleted(*rec);
    expect_no_violations();
}

// The file is finished without a single byte. The upload then neither reports a status nor
// finalises, records the failure in the journal and leaves the recording file in place.
TEST_F(Uploading, AnEmptyRecordingFailsWithoutFinalising) {
    rec->file->finish(stop_time());
    start();
    EXPECT_EQ(outcome(), UploadOutcome::failed("No video data was uploaded"));
    EXPECT_EQ(service->count(Route::UploadPart), 0u);
    EXPECT_EQ(service->count(Route::Status), 0u);
    EXPECT_EQ(service->count(Route::Finalize), 0u);
    auto j = stored();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->state, journal::JournalState::failed("No video data was uploaded"));
    EXPECT_TRUE(std::filesystem::exists(rec->journal.file));
}


// ---- tails --------------------------------------------------------------------------------------------------

TEST_F(Uploading, TailsShipTheNewestBytesOnQuietWakes) {
    start();
    wait_until_attached();
    auto tails = [&] { return service->recording(meeting())->tails; };
    auto shipped = [&] { return stored()->tail_shipped_bytes; };
    using Tail = local_service::TailRecord;
    // Compares the whole history of tails in order, not just the newest, so a tail too many is
    // noticed as well as one that is missing or starts at the wrong offset.
    auto same = [](const std::vector<Tail>& got, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& want) {
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].offset != want[i].first || got[i].size != want[i].second) return false;
        }
        return true;
    };
    // Each step: what the file holds at the wake, then the tails the service has and the journal's count.
    struct Step {
        // The total size of the file at this step, not what is added to it; equal values in two
        // steps mean that nothing was written in between.
        std::uint64_t written;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tails;
        // The journal's count is the offset at which the newest tail ended, not a sum of tail
        // sizes: after the tail of 2 MiB at 8 MiB it is 10 MiB.
        std::uint64_t shipped;
    };
    // A tail starts at the later of two points, the end of the last tail and the end of the last
    // whole part. In the third step that is 102,400, leaving 225,280 - 102,400 = 122,880 bytes. In
    // the fifth, part 1 ends at 8 MiB, far past 225,280, so the tail is 10 - 8 = 2 MiB. In the
    // last, part 2 ends at 16 MiB, past the 12 MiB already shipped, which leaves 1 MiB.
    const std::vector<Step> steps{
        {102400, {{0, 102400}}, 102400},
        {153600, {{0, 102400}}, 102400},                        // 51,200 new bytes: too few
        {225280, {{0, 102400}, {102400, 122880}}, 225280},
        {10 * MiB, {{0, 102400}, {102400, 122880}}, 225280},    // part 1 went up: no tail at this wake
        {10 * MiB, {{0, 102400}, {102400, 122880}, {8 * MiB, 2 * MiB}}, 10 * MiB},
        {12 * MiB, {{0, 102400}, {102400, 122880}, {8 * MiB, 2 * MiB}, {10 * MiB, 2 * MiB}}, 12 * MiB},
        {17 * MiB, {{0, 102400}, {102400, 122880}, {8 * MiB, 2 * MiB}, {10 * MiB, 2 * MiB}}, 12 * MiB},
        {17 * MiB, {{0, 102400}, {102400, 122880}, {8 * MiB, 2 * MiB}, {10 * MiB, 2 * MiB}, {16 * MiB, 1 * MiB}},
         17 * MiB},                                             // past part 2, the tail starts at 16 MiB
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // The sizes are unsigned, so the subtraction is made only when the step really asks for
        // more; steps that repeat a size leave the file alone.
        if (step.written > rec->file->size()) rec->file->grow(step.written - rec->file->size());
        // The division rounds down to the number of whole parts: 17 MiB gives 2, and 153,600 bytes
        // give 0, which does not wait. The parts must be in before time moves, or it would be open
        // whether this wake counts as quiet.
        wait_for_parts(step.written / (8 * MiB));
        advance(60s);
        ASSERT_TRUE(runtime::wait_until([&] { return same(tails(), step.tails) && shipped() == step.shipped; }))
            << "at wake " << i + 1 << ": " << tails().size() << " tails, " << shipped() << " bytes shipped";
    }
    rec->file->finish(stop_time());
    const std::string bytes = testing::file_bytes(rec->journal.file);
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    expect_service_holds(*rec, bytes);
    expect_no_violations();
}

TEST_F(Uploading, AFailedTailIsTriedAgainFromTheSameBaseAtTheNextWake) {
    start();
    wait_until_attached();
    service->script(Route::UploadTail, Fault::error(503, "BUSY", "later"));
    // Enough new bytes for a tail and far too few for a part, so the wake has nothing to do but
    // ship the tail.
    rec->file->grow(100000);
    diagnostics::Capture captured;
    advance(60s);
    // One request and no more: a failed tail is not repeated within the same wake but left to the
    // next one, 60 seconds later.
    ASSERT_TRUE(runtime::wait_until([&] { return service->count(Route::UploadTail) == 1; }));
    // The count moves only when a tail has succeeded. Because it is still 0, the next wake starts
    // from offset 0 again and no bytes are left out.
    EXPECT_EQ(stored()->tail_shipped_bytes, 0u);
    advance(60s);
    ASSERT_TRUE(runtime::wait_until([&] { return stored()->tail_shipped_bytes == 100000; }));
    EXPECT_EQ(service->recording(meeting())->tails.back().offset, 0u);
    EXPECT_EQ(testing::lines_containing(captured, "could not ship the tail: HTTP 503 BUSY: later"), 1u);
    rec->file->finish(stop_time());
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
}

// ---- an access token that expires while recording ---------------------------------------------------------

TEST_F(Uploading, AnAccessTokenThatExpiresMidRecordingIsRefreshedOnceAndTheSameBytesGoAgain) {
    start();
    wait_until_attached();
    // Rejected part, then a rejected tail: each is one refresh and one repetition with the new token.
    auto attempts = [&](Route route) {
        std::vector<local_service::RequestRecord> found;
        for (auto& request : service->requests()) {
            if (request.route == route) found.push_back(request);
        }
        return found;
    };
    service->expire_access_tokens();
    // One whole part and 70,000 bytes, which are too few for a second part but enough for a tail.
    // The same growth thus serves both halves of the test, first the rejected part and then the
    // rejected tail.
    rec->file->grow(8 * MiB + 70'000);
    wait_for_parts(1);
    EXPECT_EQ(service->count(Route::Refresh), 1u);
    auto parts = attempts(Route::UploadPart);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].status, 401);
    EXPECT_EQ(parts[1].status, 200);
    EXPECT_NE(parts[0].bearer, parts[1].bearer);
    // A different token alone would not prove much; the repetition has to carry one that the
    // service accepts now.
    EXPECT_TRUE(service->is_valid_access_token(parts[1].bearer));
    EXPECT_TRUE(parts[0].body == parts[1].body) << "the same bytes go again";
    EXPECT_EQ(parts[1].body.size(), 8 * MiB);

    service->expire_access_tokens();
    advance(120s);  // the first wake after a part ships no tail; the second does
    ASSERT_TRUE(runtime::wait_until([&] { return stored()->tail_shipped_bytes == 8 * MiB + 70'000; }));
    // The requests were not cleared in between, so this is the refresh for the part plus the one
    // for the tail.
    EXPECT_EQ(service->count(Route::Refresh), 2u);
    auto tails = attempts(Route::UploadTail);
    ASSERT_EQ(tails.size(), 2u);
    EXPECT_EQ(tails[0].status, 401);
    EXPECT_NE(tails[0].bearer, tails[1].bearer);
    EXPECT_TRUE(tails[0].body == tails[1].body);
    EXPECT_EQ(tails[1].body.size(), 70'000u);

    rec->file->finish(stop_time());
    const std::string bytes = testing::file_bytes(rec->journal.file);
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    expect_service_holds(*rec, bytes);
    expect_no_violations();
}

// ---- requests that cannot be sent -------------------------------------------------------------------------

// A service may refuse a part on its header alone and close while the part's bytes are still going out:
// that refusal is the answer, so the token is refreshed at once rather than the part failing as lost.
TEST_F(Uploading, APartRefusedBeforeItsBytesArrivedIsRefreshedOnceAndSentAgain) {
    start();
    wait_until_attached();
    // With the old token really expired, the second attempt can only succeed after a refresh;
    // sending the part again with the same token would be rejected once more.
    service->expire_access_tokens();
    service->script(Route::UploadPart,
                    Fault::answer_early(401, Fault::error(401, "TOKEN_EXPIRED", "access token expired").body));
    diagnostics::Capture captured;
    rec->file->grow(8 * MiB + 70'000);
    wait_for_parts(1);
    EXPECT_EQ(service->count(Route::Refresh), 1u);
    std::vector<local_service::RequestRecord> parts;
    for (auto& request : service->requests()) {
        if (request.route == Route::UploadPart) parts.push_back(request);
    }
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].status, 401);
    // The service answered without reading the part, so its record of the first attempt has no
    // body. This confirms that the refusal came early, unlike in the test before, where the whole
    // part had arrived.
    EXPECT_TRUE(parts[0].body.empty());
    EXPECT_EQ(parts[1].status, 200);
    EXPECT_TRUE(service->is_valid_access_token(parts[1].bearer));
    EXPECT_EQ(parts[1].body.size(), 8 * MiB);
    // The connection closing under the outgoing bytes must not be reported as a network error,
    // since an answer was there to be read.
    EXPECT_EQ(testing::lines_containing(captured, "network error"), 0u) << captured.text();

    rec->file->finish(stop_time());
    const std::string bytes = testing::file_bytes(rec->journal.file);
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    expect_parts_match(bytes, meeting());
}

TEST_F(Uploading, AnUploadAddressTheClientCannotUseFailsTheUploadWithItsReason) {
    // A service that answers an upload address without a host: no retry could ever reach it.
    service->script(Route::InitUpload, Fault::success({{"uploadBaseUrl", "https://"}}));
    start();
    // A whole part is ready to go, so the absence of part requests at the end shows that the
    // address stopped the upload and not a lack of data.
    rec->file->grow(9 * MiB);
    rec->file->finish(stop_time());
    const UploadOutcome ended = outcome();
    EXPECT_TRUE(ended.is(UploadOutcome::Kind::Failed)) << ended.debug_text();
    EXPECT_NE(ended.reason().find("address without host"), std::string::npos) << ended.reason();
    ASSERT_TRUE(stored());
    EXPECT_TRUE(stored()->state.is_failed());
    EXPECT_EQ(service->count(Route::UploadPart), 0u);
}

// ---- lost uploads -------------------------------------------------------------------------------------------

TEST_F(Uploading, ALostUploadIsResumedOnceAsTheServiceSays) {
    const Fault gone = Fault::error(404, "MULTIPART_GONE", "the chunked upload is gone");
    // The default of 4,096 bytes makes part 2 short and the only one after the loss. With 16 MiB +
    // 4,096 the parts 2, 3 and 4 follow, so the upload has read ahead when it learns of the loss
    // and must throw that away before it starts over.
    struct Case {
        const char* name;
        std::optional<Fault> resume_answer;  // none: the service answers from its own state
        bool forget;                         // the service really lost its parts ("restart")
        UploadOutcome::Kind outcome;
        std::size_t part_one_sent;           // how often part 1 went up
        std::uint64_t more = 4096;           // written after the loss, all at once
    };
    const std::vector<Case> cases{
        {"upload", std::nullopt, false, UploadOutcome::Kind::Finalized, 1},
        {"restart", std::nullopt, true, UploadOutcome::Kind::Finalized, 2},
        // Part 3 is read while part 2 goes up and is lost; after the restart part 1 must come from offset 0.
        {"restart with the next part read", std::nullopt, true, UploadOutcome::Kind::Finalized, 2, 16 * MiB + 4096},
        {"finalized", Fault::success({{"action", "finalized"}}), false, UploadOutcome::Kind::Finalized, 1},
        {"unrecoverable", Fault::success({{"action", "unrecoverable"}}), false, UploadOutcome::Kind::Failed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are counted per case, while the service itself goes on from one case to the
        // next.
        service->clear_requests();
        Recording& r = add(Uuid::random_v4());
        start(r);
        r.file->grow(8 * MiB);
        // Part 1 has to be committed before the loss is arranged. Otherwise the loss would hit
        // part 1 itself and the count of how often it went up would mean something else.
        wait_for_parts(1, &r);
        if (c.forget) {
            // Here the service truly drops the parts and finds out for itself that the upload must
            // restart. In the other branch it merely answers one part with the loss and still
            // holds part 1, so only part 2 needs sending again.
            service->forget_upload(meeting_of(r));
        } else {
            service->script(Route::UploadPart, gone);
        }
        if (c.resume_answer) service->script(Route::Resume, *c.resume_answer);
        r.file->grow(c.more);
        r.file->finish(stop_time());
        const std::string bytes = testing::file_bytes(r.journal.file);
        const UploadOutcome got = outcome(r);
        EXPECT_EQ(got.kind(), c.outcome) << got.debug_text();
        EXPECT_EQ(service->count(Route::Resume), 1u);

        std::size_t part_one = 0;
        for (const auto& request : service->requests()) {
            // Matched at the end of the address, so that a number such as 11 is not taken for part
            // 1.
            if (request.route == Route::UploadPart && request.target.ends_with("partNumber=1")) ++part_one;
        }
        EXPECT_EQ(part_one, c.part_one_sent);
        if (c.outcome == UploadOutcome::Kind::Failed) {
            EXPECT_EQ(got.reason(), "The server cannot continue this upload");
            EXPECT_EQ(stored(r)->state, journal::JournalState::failed("The server cannot continue this upload"));
            EXPECT_TRUE(std::filesystem::exists(r.journal.file));
        } else {
            EXPECT_EQ(got.meeting_id(), meeting_of(r));
            expect_deleted(r);
            // With a scripted answer the service's own record was never finalised; the upload only
            // took its word for it. There is then nothing to compare with the file.
            if (!c.resume_answer) expect_service_holds(r, bytes);
        }
    }
    expect_no_violations();
}

TEST_F(Uploading, AnUploadLostTwiceInOneRunFails) {
    // The two answers hit the first attempt and the one after the resumption. Only one resumption
    // is allowed in a run, so the second loss ends the upload without asking again. The code
    // differs from the other tests', yet it counts as a loss just the same.
    service->script(Route::UploadPart, Fault::error(404, "UPLOAD_NOT_INITIALIZED", "not initialised"), 2);
    rec->file->grow(3 * MiB);
    rec->file->finish(stop_time());
    start();
    EXPECT_EQ(outcome(), UploadOutcome::failed("The upload was lost on the server twice"));
    EXPECT_EQ(service->count(Route::Resume), 1u);
    EXPECT_EQ(stored()->state, journal::JournalState::failed("The upload was lost on the server twice"));
}

TEST_F(Uploading, AFinalisationThatFindsTheUploadLostResumesWithoutASecondStatusChange) {
    service->script(Route::Finalize, Fault::error(404, "MULTIPART_GONE", "gone"));
    rec->file->grow(9 * MiB);
    rec->file->finish(stop_time());
    const std::string bytes = testing::file_bytes(rec->journal.file);
    start();
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    EXPECT_EQ(service->count(Route::Resume), 1u);
    // After the resumption only the finalisation is repeated. The run remembers that the status
    // change has been reported, which is why there are two finalisations here but one status
    // request.
    EXPECT_EQ(service->count(Route::Status), 1u);
    EXPECT_EQ(service->count(Route::Finalize), 2u);
    expect_service_holds(*rec, bytes);
}

// ---- finalisation answers -------------------------------------------------------------------------------------

TEST_F(Uploading, TheFinalisationAnswerDecidesWhatHappensToTheFiles) {
    // Three endings are told apart. Too short deletes journal and recording; a failure keeps the
    // recording and writes the reason into the journal; an interruption keeps both and leaves the
    // state open for another run. A refusal such as 403 is final, whereas a conflict, 409, only
    // interrupts.
    struct Case {
        const char* name;
        Fault answer;
        UploadOutcome outcome;
    };
    const std::vector<Case> cases{
        {"too short in the answer", Fault::too_short(), UploadOutcome::too_short()},
        {"too short as an error", Fault::error(422, "RECORDING_TOO_SHORT", "too short"), UploadOutcome::too_short()},
        {"an error without a code", Fault::finalize_error(),
         UploadOutcome::failed("The server could not finalize the recording")},
        {"an error with a code", Fault::finalize_error("TRANSCODE_FAILED"), UploadOutcome::failed("TRANSCODE_FAILED")},
        {"a refusal", Fault::error(403, "FORBIDDEN", "no"), UploadOutcome::failed("HTTP 403 FORBIDDEN: no")},
        {"a conflict", Fault::error(409, "CONFLICT", "busy"), UploadOutcome::interrupted("HTTP 409 CONFLICT: busy")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording& r = add(Uuid::random_v4());
        r.file->grow(1 * MiB);
        r.file->finish(stop_time());
        service->script(Route::Finalize, c.answer);
        start(r);
        EXPECT_EQ(outcome(r), c.outcome);
        switch (c.outcome.kind()) {
            case UploadOutcome::Kind::TooShort: expect_deleted(r); break;
            case UploadOutcome::Kind::Failed:
                EXPECT_EQ(stored(r)->state, journal::JournalState::failed(c.outcome.reason()));
                EXPECT_TRUE(std::filesystem::exists(r.journal.file));
                break;
            default:
                // "Uploading" and not "capturing": the bytes were already with the service when
                // the finalisation was turned away, and the state says how far the run had come.
                EXPECT_EQ(stored(r)->state, journal::JournalState::uploading());
                EXPECT_TRUE(std::filesystem::exists(r.journal.file));
        }
    }
}

// ---- faults on the way ------------------------------------------------------------------------------------------

TEST_F(Uploading, APartCutShortOrUnansweredIsSentAgainWhole) {
    // In each case the client cannot know whether the service stored the part, so it sends the
    // whole part again under the same number. The comparison of size and hash shows that the
    // repetition replaces the part and does not add to it.
    for (Fault fault : {Fault::drop_mid_body(), Fault::lose_answer(), Fault::cut_answer()}) {
        Recording& r = add(Uuid::random_v4());
        service->script(Route::UploadPart, fault);
        r.file->grow(1 * MiB + 300000);
        r.file->finish(stop_time());
        const std::string bytes = testing::file_bytes(r.journal.file);
        start(r);
        EXPECT_TRUE(outcome(r).is(UploadOutcome::Kind::Finalized)) << static_cast<int>(fault.kind);
        expect_service_holds(r, bytes);
    }
    expect_no_violations();
}

TEST_F(Uploading, ServerErrorsAreRetriedWithoutEndWhileCapturing) {
    service->script(Route::UploadPart, Fault::error(503, "BUSY", "try later"), 16);
    start();
    rec->file->grow(8 * MiB + 10);
    // Sixteen failures: one more than a finished capture would allow.
    ASSERT_TRUE(drive_until([&] { return stored() && stored()->parts.size() == 1; }, 5s));
    // Sixteen refused attempts and the one that got through. The file has not been finished yet,
    // and so none of the failures counted against the upload.
    EXPECT_EQ(service->count(Route::UploadPart), 17u);
    rec->file->finish(stop_time());
    const std::string bytes = testing::file_bytes(rec->journal.file);
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    expect_service_holds(*rec, bytes);
}

TEST_F(Uploading, AfterTheCaptureServerErrorsCountAndTheUploadIsKeptForLater) {
    // A count of -1 keeps the answer in force for as long as the test lasts, so only the upload's
    // own limit can end the attempts.
    service->script(Route::UploadPart, Fault::error(503, "BUSY", "try later"), -1);
    rec->file->grow(1 * MiB);
    rec->file->finish(stop_time());
    start();
    EXPECT_EQ(outcome(), UploadOutcome::interrupted("HTTP 503 BUSY: try later"));
    // Once the capture is over the failures are counted, and the fifteenth is the last. The result
    // is an interruption, not a failure, so the recording remains available for a later run.
    EXPECT_EQ(service->count(Route::UploadPart), 15u);
    auto j = stored();
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->parts.empty());
    EXPECT_TRUE(j->capture_done);
    EXPECT_EQ(j->stopped_at, stop_time());
    // The end of the capture and its time are saved even though no part went up, so a later run
    // need not ask the engine. The state has not moved on, since that happens only after the parts
    // are through.
    EXPECT_EQ(j->state, journal::JournalState::capturing());
    EXPECT_TRUE(std::filesystem::exists(rec->journal.file));
}

TEST_F(Uploading, AJournalThatCannotBeWrittenDoesNotStopTheUpload) {
    start();
    rec->file->grow(8 * MiB);
    // The registration and the first part are saved while the journal can still be written; only
    // what comes after is lost. The upload goes on from what it holds in memory.
    wait_for_parts(1);
    // Something takes the journal's place that no rename can replace.
    std::filesystem::remove(rec->journal_path);
    std::filesystem::create_directories(rec->journal_path / "in-the-way");
    diagnostics::Capture captured;
    rec->file->grow(1 * MiB);
    rec->file->finish(stop_time());
    const std::string bytes = testing::file_bytes(rec->journal.file);
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    expect_service_holds(*rec, bytes);
    // Three points persisted (capture done, the last part, "Uploading"), each tried twice, one line each.
    EXPECT_EQ(testing::lines_containing(captured, "could not save the upload journal: "), 3u) << captured.text();
}

TEST_F(Uploading, TheEngineGoingAwayWithoutAFinalValueInterrupts) {
    start();
    rec->file->grow(2 * MiB);
    wait_until_attached();
    // The receiver sees its sender go without a final size or stop time. The upload cannot tell
    // whether the file is complete, so it neither sends the rest as a last part nor finalises, but
    // keeps the state for another run.
    rec->file->abandon();
    EXPECT_EQ(outcome(), UploadOutcome::interrupted("Recording stopped before the capture finished"));
    EXPECT_EQ(stored()->state, journal::JournalState::capturing());
    EXPECT_TRUE(std::filesystem::exists(rec->journal.file));
}

// The journal is valid JSON, but the id is a number where the loader expects something else. The
// failure cannot be noted in the journal without overwriting it, so it appears in the outcome
// alone, and the file must keep exactly the bytes it had.
TEST_F(Uploading, AJournalThatDoesNotLoadFailsWithoutTouchingAnything) {
    { std::ofstream(rec->journal_path) << "{\"client_start_id\": 5}"; }
    rec->file->grow(1000);
    rec->file->finish(stop_time());
    start();
    const UploadOutcome got = outcome();
    EXPECT_TRUE(got.is(UploadOutcome::Kind::Failed));
    EXPECT_TRUE(got.reason().starts_with("could not parse " + rec->journal_path.string() + ": ")) << got.reason();
    EXPECT_EQ(testing::file_bytes(rec->journal_path), "{\"client_start_id\": 5}");
    EXPECT_TRUE(std::filesystem::exists(rec->journal.file));
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(Uploading, ARecordingWhosePlaceWasTakenFailsWithoutReadingThroughIt) {
    // The engine's file was replaced before its bytes went up: nothing behind the new entry is sent, the
    // journal is given up, and the entry stays as it is.
    const testing::OutsideFile outside;
    for (const testing::StandIn& c : testing::stand_ins(outside)) {
        SCOPED_TRACE(c.name);
        Recording& r = add(Uuid::random_v4());
        r.file->grow(1 * MiB);
        // Swapped after the file has grown and before the upload starts, so the upload hears of 1
        // MiB to send and finds something else at the path when it comes to read.
        std::filesystem::remove(r.journal.file);
        c.put(r.journal.file);
        r.file->finish(stop_time());
        service->clear_requests();

        diagnostics::Capture captured;
        start(r);
        EXPECT_EQ(outcome(r), UploadOutcome::failed("Recording file is not a regular file"));
        const auto left = stored(r);
        ASSERT_TRUE(left) << "the journal is gone";
        EXPECT_EQ(left->state, journal::JournalState::failed("Recording file is not a regular file"));
        const std::string refused =
            fmt::format("could not read the recording: {} is not a regular file", r.journal.file.string());
        EXPECT_EQ(testing::lines_containing(captured, refused), 1u) << captured.text();
        EXPECT_EQ(service->count(Route::UploadPart), 0u);
        EXPECT_EQ(service->count(Route::UploadTail), 0u);
        EXPECT_EQ(service->count(Route::Finalize), 0u);
        EXPECT_EQ(std::filesystem::symlink_status(r.journal.file).type(), c.left);
        EXPECT_EQ(testing::file_bytes(outside.path), outside.bytes);
    }
}

// ---- registration -------------------------------------------------------------------------------------------

TEST_F(Uploading, RegistrationIsRetriedWhileCapturingAndForAMinuteAfter) {
    service->script(Route::InitUpload, Fault::error(503, "BUSY", "later"), -1);
    start();
    rec->file->grow(1 * MiB);
    // Time moves in steps of 5 seconds so that each retry comes due, runs and sets its next wait;
    // one leap of ten minutes would not give the later attempts their turn.
    advance(10min, 5s);
    const std::size_t while_capturing = service->count(Route::InitUpload);
    // Eight failures span more than the minute's budget (waits of 1, 2, 4, 8, 16 and 30 s): nothing counted.
    EXPECT_GE(while_capturing, 8u);
    EXPECT_FALSE(rec->task.is_finished());
    rec->file->finish(stop_time());
    EXPECT_EQ(outcome(), UploadOutcome::interrupted("HTTP 503 BUSY: later"));
    // Counting starts at the first failure after the finish; it gives up at the first one 60 s or more later.
    EXPECT_GE(service->count(Route::InitUpload) - while_capturing, 3u);
    // With 30 seconds between attempts, failures at 0, 30 and 60 seconds make three. The upper
    // bound leaves room for one more.
    EXPECT_LE(service->count(Route::InitUpload) - while_capturing, 4u);
    EXPECT_FALSE(stored()->meeting_id);
}

TEST_F(Uploading, ARefusedRegistrationFailsAndRemembersNothing) {
    // Registration takes several requests, and the ids are written to the journal only when the
    // whole of it has succeeded. A refusal of this request therefore leaves no meeting id or token
    // behind, even if an earlier answer had supplied them.
    service->script(Route::MarkStarted, Fault::error(400, "BAD_REQUEST", "no"));
    start();
    EXPECT_EQ(outcome(), UploadOutcome::failed("HTTP 400 BAD_REQUEST: no"));
    auto j = stored();
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->meeting_id);
    EXPECT_FALSE(j->internal_token);
    EXPECT_EQ(j->state, journal::JournalState::failed("HTTP 400 BAD_REQUEST: no"));
}

TEST_F(Uploading, WithoutASessionNothingIsSentEvenWhileCapturing) {
    ASSERT_TRUE(store->clear());
    start();
    // The capture is still running here, yet the upload ends at once. Being signed out is not
    // retried like a server error, and it counts as an interruption, so the journal stays usable
    // after the next sign-in.
    EXPECT_EQ(outcome(), UploadOutcome::interrupted("signed out"));
    EXPECT_TRUE(service->requests().empty());
    EXPECT_EQ(stored()->state, journal::JournalState::capturing());
}

TEST_F(Uploading, AJournalThatHoldsTheServicesIdsIsNotRegisteredAgain) {
    // A first run registers the recording and is cut off by the engine going away.
    start();
    wait_until_attached();
    rec->file->abandon();
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Interrupted));
    const auto registered = stored();
    ASSERT_TRUE(registered && registered->meeting_id && registered->internal_token);

    // The next run only uploads.
    Recording& again = recordings.emplace_back();
    // The second run gets the journal as the first one left it, ids included, under the same path,
    // with a new growing file in place of the abandoned one.
    again.journal = *registered;
    again.journal_path = rec->journal_path;
    again.file = std::make_unique<testing::GrowingFile>(rec->journal.file);
    again.file->grow(3 * MiB);
    again.file->finish(stop_time());
    // Forgets the first run's requests; without this its registration would be counted in the
    // checks below.
    service->clear_requests();
    start(again);
    EXPECT_EQ(outcome(again), UploadOutcome::finalized(*registered->meeting_id));
    EXPECT_EQ(service->count(Route::CreateRecording), 0u);
    EXPECT_EQ(service->count(Route::InitUpload), 0u);
    EXPECT_EQ(service->count(Route::MarkStarted), 0u);
}

// ---- heartbeat ----------------------------------------------------------------------------------------------

TEST_F(Uploading, HeartbeatsGoEveryTenSecondsUntilTheServiceRejectsThem) {
    start();
    wait_until_attached();
    // The first heartbeat goes out without any time passing; the ones after it come at intervals
    // of ten seconds.
    ASSERT_TRUE(runtime::wait_until([&] { return service->count(Route::Heartbeat) == 1; }));
    advance(10s);
    ASSERT_TRUE(runtime::wait_until([&] { return service->count(Route::Heartbeat) == 2; }));
    // A server error costs just this one beat: the next follows at the usual interval. The 404
    // further down means that the service no longer wants them, and ends the heartbeat for good.
    service->script(Route::Heartbeat, Fault::answer(500, "{}"));
    advance(10s);
    ASSERT_TRUE(runtime::wait_until([&] { return service->count(Route::Heartbeat) == 3; }));
    advance(10s);
    ASSERT_TRUE(runtime::wait_until([&] { return service->count(Route::Heartbeat) == 4; }));

    diagnostics::Capture captured;
    service->script(Route::Heartbeat, Fault::answer(404, "{}"));
    advance(10s);
    ASSERT_TRUE(runtime::wait_until([&] { return testing::lines_containing(captured, "the server rejected the heartbeat for " + meeting()) == 1; }));
    advance(60s);
    // Five in total: the first at once, three more of which one met the 500, and the one answered
    // with 404. The minute that has passed would have allowed six further beats.
    EXPECT_EQ(service->count(Route::Heartbeat), 5u);

    // The upload itself goes on.
    rec->file->grow(1 * MiB);
    rec->file->finish(stop_time());
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    EXPECT_EQ(service->count(Route::Heartbeat), 5u);
}

TEST_F(Uploading, TheHeartbeatEndsWithTheUpload) {
    rec->file->grow(1 * MiB);
    rec->file->finish(stop_time());
    start();
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    // Taken after the upload has ended and compared with itself a minute later, because the number
    // depends on how much virtual time the upload needed.
    const std::size_t beats = service->count(Route::Heartbeat);
    advance(60s);
    EXPECT_EQ(service->count(Route::Heartbeat), beats);
}

// ---- live audio ---------------------------------------------------------------------------------------------

class LiveAudio : public Uploading {
protected:
    // The service must offer live audio before the upload registers, since an upload that is not
    // offered it drops its end of the channel. The sender is kept in the fixture so that the tests
    // can feed chunks while the upload runs.
    void SetUp() override {
        Uploading::SetUp();
        service->set_live_audio(true);
        auto [tx, rx] = runtime::unbounded_channel<records::AudioChunk>();
        chunks = std::move(tx);
        start(std::move(rx));
        wait_until_attached();
    }

    // The bytes are filled with the chunk's number, so chunks with different numbers have
    // different contents.
    static records::AudioChunk chunk(std::uint32_t number, bool last = false) {
        return {number, std::vector<std::uint8_t>(2000, static_cast<std::uint8_t>(number)), last};
    }

    std::vector<local_service::AudioChunkRecord> received() { return service->recording(meeting())->audio_chunks; }

    runtime::Sender<records::AudioChunk> chunks;
};

TEST_F(LiveAudio, ChunksReachTheWorkerInOrderBeforeTheFinalisation) {
    for (std::uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(chunks.send(chunk(n, n == 2)));
    // Gives up the test's sender, so that the upload can see that no more chunks will come and
    // does not wait for them at the end.
    chunks = {};
    rec->file->grow(1 * MiB);
    rec->file->finish(stop_time());
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    auto got = received();
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(got[n].number, n);
        EXPECT_EQ(got[n].last, n == 2);
        EXPECT_EQ(got[n].meeting_id, meeting());
    }
    // The drain waited for the sender: every chunk was in before the finalisation.
    std::size_t last_chunk = 0, finalize = 0;
    const auto requests = service->requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].route == Route::AudioChunk) last_chunk = i;
        if (requests[i].route == Route::Finalize) finalize = i;
    }
    EXPECT_LT(last_chunk, finalize);
    expect_no_violations();
}

TEST_F(LiveAudio, AChunkThatKeepsFailingIsReportedAndTheNextOneGoes) {
    struct Case {
        Fault fault;
        int times;
        std::size_t attempts;
        const char* line;
    };
    // A busy worker is tried six times before the chunk is given up; a refusal with 400 is given
    // up after the first attempt. The expected lines name chunk 0 and chunk 1, so the number must
    // go up with each case.
    const std::vector<Case> cases{
        {Fault::answer(503, "worker busy", "text/plain"), -1, 6, "could not send live audio chunk 0: HTTP 503: worker busy"},
        {Fault::answer(400, "bad chunk", "text/plain"), 1, 1, "could not send live audio chunk 1: HTTP 400: bad chunk"},
    };
    std::uint32_t number = 0;
    for (const Case& c : cases) {
        diagnostics::Capture captured;
        service->clear_requests();
        // The first case's answer is scripted without end and would otherwise still be in force
        // for the second.
        service->clear_faults();
        service->script(Route::AudioChunk, c.fault, c.times);
        chunks.send(chunk(number));
        ASSERT_TRUE(drive_until([&] { return testing::lines_containing(captured, c.line) == 1; })) << captured.text();
        EXPECT_EQ(service->count(Route::AudioChunk), c.attempts);
        ++number;
    }
    service->clear_faults();
    chunks.send(chunk(number, true));
    chunks = {};
    rec->file->grow(1 * MiB);
    rec->file->finish(stop_time());
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    ASSERT_FALSE(received().empty());
    // The chunk after the two failures arrives, so a chunk that was given up does not hold back
    // those behind it.
    EXPECT_EQ(received().back().number, number);
}

TEST_F(LiveAudio, TheFinalisationWaitsAMinuteAtMostForTheLastChunks) {
    // The worker never answers, so the chunk can be neither delivered nor given up in the ordinary
    // way. The finalisation goes ahead after its waiting time, and the log line is the only trace
    // of the audio left unsent.
    service->script(Route::AudioChunk, Fault::hang(), -1);
    chunks.send(chunk(0, true));
    chunks = {};
    diagnostics::Capture captured;
    rec->file->grow(1 * MiB);
    rec->file->finish(stop_time());
    EXPECT_TRUE(outcome().is(UploadOutcome::Kind::Finalized));
    EXPECT_EQ(testing::lines_containing(captured, "the live audio was still sending when the recording was finalized"), 1u);
}

TEST_F(Uploading, WithoutLiveAudioFromTheServiceTheChunksAreDropped) {
    Recording& r = add(Uuid::random_v4());
    auto [tx, rx] = runtime::unbounded_channel<records::AudioChunk>();
    start(r, std::move(rx));
    ASSERT_TRUE(runtime::wait_until([&] { return stored(r) && stored(r)->meeting_id; }));
    // The upload drops its receiver once the registration shows that the service takes no live
    // audio. The sender then learns of it, as send() returns false, and chunks do not pile up in
    // the unbounded channel for the length of the recording.
    ASSERT_TRUE(runtime::wait_until([&] { return tx.is_closed(); }));
    EXPECT_FALSE(tx.send({0, {1, 2, 3}, true}));
    r.file->grow(1 * MiB);
    r.file->finish(stop_time());
    EXPECT_TRUE(outcome(r).is(UploadOutcome::Kind::Finalized));
    EXPECT_EQ(service->count(Route::AudioChunk), 0u);
}
}  // namespace
}  // namespace tandrel::upload::uploader
