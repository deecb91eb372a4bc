// The upload's requests: their bodies byte for byte, their addresses, the answers they accept, and a whole
// upload against our loopback stand-in of the service (which checks credentials, keys and part sizes).

#include "upload/meeting_id.hpp"
#include "upload/protocol.hpp"

#include "auth/memory_token_store.hpp"
#include "local_service/local_service.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

namespace tandrel::upload::protocol {
namespace {

using auth::api::ApiClient;
using auth::api::ApiResult;
using namespace std::chrono_literals;
using local_service::Fault;
using local_service::Route;
using records::RecordingKind;

// Parsed from capitals on purpose: the bodies below expect the id in lower case.
const Uuid kId = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();

// 09:30 UTC on 1 May 2024 plus `fraction`, which may also be whole seconds: at(1s) is 09:30:01.
UtcTime at(std::chrono::nanoseconds fraction = 0ns) {
    using namespace std::chrono;
    return sys_days{2024y / May / 1} + 9h + 30min + fraction;
}

// The size is set for both kinds, so the audio body can be seen to leave it out.
CreateRecording create_request(records::RecordingKind kind) {
    CreateRecording request;
    request.meeting_space_id = "desktop:67e55044-10b1-426f-9247-bb680e5fe0c8";
    request.title = kind == records::RecordingKind::Video ? "Screen recording" : "Audio recording";
    request.client_start_id = kId;
    request.capture_width = 1728;
    request.capture_height = 1117;
    request.kind = kind;
    return request;
}

// The bodies are compared as text, so the order of the keys, the form of the numbers and the
// absence of blanks count, not just the values.
TEST(RequestBodies, AreWrittenWithTheirKeysInAscendingOrder) {
    EXPECT_EQ(create_recording_body(create_request(records::RecordingKind::Video)).dump(),
              R"({"captureFps":20,"captureHeight":1117,"captureWidth":1728,)"
              R"("clientStartId":"67e55044-10b1-426f-9247-bb680e5fe0c8","hasAudio":true,"mediaType":"video",)"
              R"("meetingSpaceId":"desktop:67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("mimeType":"video/webm;codecs=vp8,opus","recordingMode":"extension","title":"Screen recording"})");
    // The request carries 1728 by 1117 here too, but an audio body has neither the capture size
    // nor the frame rate.
    EXPECT_EQ(create_recording_body(create_request(records::RecordingKind::Audio)).dump(),
              R"({"clientStartId":"67e55044-10b1-426f-9247-bb680e5fe0c8","hasAudio":true,"mediaType":"audio",)"
              R"("meetingSpaceId":"desktop:67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("mimeType":"audio/webm;codecs=opus","recordingMode":"extension","title":"Audio recording"})");
    EXPECT_EQ(init_upload_body().dump(), R"({"clientUploadRecovery":true})");
    EXPECT_EQ(mark_started_body(at(500ms)).dump(), R"({"recordingStartedAt":"2024-05-01T09:30:00.500Z"})");
    EXPECT_EQ(set_uploading_body(at()).dump(), R"({"endedAt":"2024-05-01T09:30:00Z","status":"UPLOADING"})");
    // Only number and etag of a part are sent; the sizes 8388608 and 17 stay behind. The etags
    // keep their own quotes, which JSON escapes.
    EXPECT_EQ(finalize_body({{1, "\"e1\"", 8388608}, {2, "\"e2\"", 17}}, at(), at(1us)).dump(),
              R"({"parts":[{"etag":"\"e1\"","partNumber":1},{"etag":"\"e2\"","partNumber":2}],)"
              R"("recordingStartedAt":"2024-05-01T09:30:00Z","recordingStoppedAt":"2024-05-01T09:30:00.000001Z"})");
    // Without parts the list is written as an empty array, not left out.
    EXPECT_EQ(finalize_body({}, at(), at()).dump(),
              R"({"parts":[],"recordingStartedAt":"2024-05-01T09:30:00Z","recordingStoppedAt":"2024-05-01T09:30:00Z"})");
    EXPECT_EQ(resume_body(3).dump(), R"({"committedParts":3})");
}

// The base given by the service wins, and without one the API's own base is used. Trailing slashes
// go first, since each address adds a path that starts with a slash, and one left over would
// double it.
TEST(RequestAddresses, DropEveryTrailingSlashAndFallBackToTheApiBase) {
    auto store = std::make_shared<auth::tokens::MemoryTokenStore>();
    ApiClient api("https://api.example.com/api/", store);
    EXPECT_EQ(upload_base(api, std::nullopt), "https://api.example.com/api");
    EXPECT_EQ(upload_base(api, "https://up.example.com//"), "https://up.example.com");
    EXPECT_EQ(part_address(upload_base(api, "https://up.example.com//"), "m1", 3),
              "https://up.example.com/recordings/m1/upload-chunk?partNumber=3");
    // The tail is addressed by its byte offset, while a part is addressed by its number.
    EXPECT_EQ(tail_address(upload_base(api, std::nullopt), "m1", 10485760),
              "https://api.example.com/api/recordings/m1/upload-tail?offset=10485760");
    EXPECT_EQ(join_address("https://worker.example.com///", "/audio-chunk"), "https://worker.example.com/audio-chunk");
}

// Reads `data` as the record T through the envelope, as the requests do.
template <typename T>
ApiResult<T> read(const std::string& data) {
    // The status is a success, so any error in these tests comes from the shape of the data.
    http::Response response;
    response.status = 200;
    // `data` goes in as raw text, which allows what a Json value could not hold, such as a
    // repeated key.
    response.body = R"({"success":true,"data":)" + data + "}";
    return auth::api::unwrap_envelope<T>(response);
}

TEST(Answers, CreatedRecords) {
    // The key "other" is unknown and must be ignored, so the service can add fields without
    // breaking the client.
    auto full = read<Created>(
        R"({"meetingId":"m1","internalToken":"itk","workerUrl":"https://w.example.com","progressiveTranscriptionEnabled":true,"other":1})");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(*full, (Created{"m1", "itk", "https://w.example.com", true}));

    // A null worker address reads as absent, and a missing transcription flag reads as false.
    auto bare = read<Created>(R"({"meetingId":"m1","internalToken":"itk","workerUrl":null})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (Created{"m1", "itk", std::nullopt, false}));

    // Each answer breaks one rule: a missing token, a flag that is null where only leaving it out
    // is allowed, an id of the wrong type, a repeated key, ids that would alter the request they
    // are put into, and data that is no object. In the raw string \r\n is still an escape; the
    // JSON parser turns it into a real line break inside the id.
    for (const char* data : {R"({"meetingId":"m1"})", R"({"meetingId":"m1","internalToken":"t","progressiveTranscriptionEnabled":null})",
                             R"({"meetingId":1,"internalToken":"t"})", R"({"meetingId":"m1","meetingId":"m2","internalToken":"t"})",
                             R"({"meetingId":"a/b","internalToken":"t"})", R"({"meetingId":"a?b","internalToken":"t"})",
                             R"({"meetingId":"..","internalToken":"t"})", R"({"meetingId":"","internalToken":"t"})",
                             R"({"meetingId":"a\r\nX-Evil: 1","internalToken":"t"})", "null", "[]"}) {
        auto created = read<Created>(data);
        ASSERT_FALSE(created) << data;
        // The error keeps the 200 the service answered with but has no code, because the refusal
        // comes from reading the answer and not from the service.
        EXPECT_EQ(created.error().status(), 200) << data;
        EXPECT_EQ(created.error().code(), std::nullopt) << data;
        EXPECT_TRUE(created.error().as_http()->message.starts_with("unexpected response shape: "))
            << data << ": " << created.error().text();
    }
}

TEST(Answers, OtherRecords) {
    // The address is optional, so an empty object is a full answer, while null in place of the
    // object is not.
    EXPECT_EQ(read<InitUpload>("{}").value(), InitUpload{});
    EXPECT_EQ(read<InitUpload>(R"({"uploadBaseUrl":"https://u"})").value(), InitUpload{"https://u"});
    EXPECT_FALSE(read<InitUpload>("null"));
    // The quotes are part of the etag and are kept, so that finalize can send it back unchanged.
    EXPECT_EQ(read<PartAck>(R"({"etag":"\"abc\""})").value(), PartAck{"\"abc\""});
    EXPECT_FALSE(read<PartAck>(R"({"etag":5})"));

    struct Action {
        const char* text;
        ResumeAction action;
    };
    // All four words the service may answer with, each next to an address to show that both fields
    // are read together.
    for (const Action& a : {Action{"finalized", ResumeAction::Finalized}, Action{"upload", ResumeAction::Upload},
                            Action{"restart", ResumeAction::Restart},
                            Action{"unrecoverable", ResumeAction::Unrecoverable}}) {
        auto answer = read<ResumeAnswer>(std::string(R"({"action":")") + a.text + R"(","uploadBaseUrl":"https://u"})");
        ASSERT_TRUE(answer) << a.text;
        EXPECT_EQ(*answer, (ResumeAnswer{a.action, "https://u"}));
    }
    // The words must match in letter case too, and an unknown one is an error. No action is
    // assumed in its place, since a wrong guess could restart or give up an upload.
    EXPECT_FALSE(read<ResumeAnswer>(R"({"action":"Upload"})"));
    EXPECT_FALSE(read<ResumeAnswer>(R"({"action":"retry"})"));
    EXPECT_FALSE(read<ResumeAnswer>(R"({})"));

    // The status is required and the code is optional.
    EXPECT_EQ(read<FinalizeOutcome>(R"({"status":"READY"})").value(), (FinalizeOutcome{"READY", std::nullopt}));
    EXPECT_FALSE(read<FinalizeOutcome>(R"({"code":"X"})"));
}

TEST(Answers, WhatAFinalisationAnswerMeans) {
    using uploader::UploadOutcome;
    struct Case {
        FinalizeOutcome answer;
        UploadOutcome outcome;
    };
    // A recording that is too short is recognised by its code under FAILED as well as ERROR. An
    // ERROR with another code gives that code as the reason, and one without a code gives a fixed
    // sentence. The comparison is exact, so "error" in lower case, or a status of READY whatever
    // its code, counts as finalised.
    for (const Case& c : {Case{{"FAILED", "RECORDING_TOO_SHORT"}, UploadOutcome::too_short()},
                          Case{{"ERROR", "RECORDING_TOO_SHORT"}, UploadOutcome::too_short()},
                          Case{{"ERROR", std::nullopt}, UploadOutcome::failed("The server could not finalize the recording")},
                          Case{{"ERROR", "TRANSCODE_FAILED"}, UploadOutcome::failed("TRANSCODE_FAILED")},
                          Case{{"error", std::nullopt}, UploadOutcome::finalized("m1")},
                          Case{{"READY", "recording_too_short"}, UploadOutcome::finalized("m1")}}) {
        EXPECT_EQ(outcome_of(c.answer, "m1"), c.outcome) << c.answer.status;
    }
}

TEST(MeetingIds, ThoseThatWouldChangeARequestAreNotUsable) {
    // Letters, digits and the signs - . _ ~ need no escaping in a URL. Three dots are an ordinary
    // name; only one or two dots are steps in a path.
    for (const char* id : {"rec_8f2k1", "67e55044-10b1", "a.b", "...", "A~z_0-9"}) {
        EXPECT_TRUE(upload::is_usable_meeting_id(id)) << id;
    }
    // Each of these could end or split the path segment, start a query or fragment, or need
    // escaping. "a%2Fb" is refused because it could be decoded into a slash later.
    for (const char* id : {"", ".", "..", "a/b", "a?b", "a#b", "a%2Fb", "a b", "a\tb", "a\x7f", "a\nb", "ünïcode",
                           "a\\b", "a:b", "a;b", "a@b", "a+b"}) {
        EXPECT_FALSE(upload::is_usable_meeting_id(id)) << id;
    }
}

// SHA-256 gives 32 bytes, so the result has 64 characters. The width of two keeps leading zeros,
// so a byte of 7 becomes "07".
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

class UploadExchange : public ::testing::Test {
protected:
    // Static and given the clock as an argument, because it runs while the fixture's members are
    // still being initialised.
    static local_service::ServiceOptions options(const std::shared_ptr<runtime::Clock>& clock) {
        local_service::ServiceOptions o;
        o.clock = clock;
        o.live_audio = true;
        return o;
    }

    // The session's tokens go into the store that `api` shares, so its calls carry credentials the
    // service knows.
    void SetUp() override {
        auto session = service.create_session();
        ASSERT_TRUE(store->save({session.access_token, session.refresh_token}));
    }

    // Blocks the test's thread until the task ends. A request that hangs must be spawned instead,
    // since the test could not advance the virtual clock while it waits here.
    template <typename T>
    T run(runtime::Task<T> task) {
        return rt.block_on(std::move(task));
    }

    // Makes the three calls that come before any part: create, init, mark as started. The checks
    // are EXPECT because the function returns a value, and the upload address goes out through the
    // parameter because the service may give none.
    Created create_and_init(records::RecordingKind kind, std::optional<std::string>& upload_address) {
        auto created = run(create_recording(*api, create_request(kind)));
        EXPECT_TRUE(created) << created.error().text();
        auto init = run(init_upload(*api, created->meeting_id));
        EXPECT_TRUE(init) << init.error().text();
        upload_address = init->upload_base_url;
        auto started = run(mark_started(*api, created->meeting_id, at(500ms)));
        EXPECT_TRUE(started) << started.error().text();
        return *created;
    }

    // The members are initialised in this order, and the order matters: the service and the
    // runtime must share the one clock, and `api` needs the address of a service that is already
    // running and a store that exists.
    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    local_service::LocalService service{options(clock)};
    std::shared_ptr<auth::tokens::MemoryTokenStore> store = std::make_shared<auth::tokens::MemoryTokenStore>();
    runtime::Runtime rt{clock};
    std::shared_ptr<ApiClient> api = std::make_shared<ApiClient>(service.base_url(), store);
};

// Follows one recording from creation to the end, then compares what the service holds with the
// bytes that were sent.
TEST_F(UploadExchange, AWholeUploadReachesTheServiceIntact) {
    std::optional<std::string> upload_address;
    const Created created = create_and_init(records::RecordingKind::Video, upload_address);
    ASSERT_TRUE(upload_address);
    EXPECT_EQ(created.worker_url, service.worker_url());
    EXPECT_TRUE(created.progressive_transcription_enabled);

    std::string file(8388608, '\0');
    // The pattern repeats every 251 bytes, a prime that does not divide the part size, so bytes
    // stored at a wrong offset would nearly always change the hash. The values run from 0 to 250
    // and fit in a byte.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7919 % 251);
    // Adds 22 bytes, so the file needs a second, much shorter part.
    file += "the last part is short";
    const std::string base = upload_base(*api, upload_address);

    std::vector<journal::CommittedPart> parts;
    for (std::uint32_t number : {1u, 2u}) {
        // Part numbers start at 1 and offsets at 0, so part 1 begins at 0 and part 2 at 8388608.
        const std::size_t offset = (number - 1) * 8388608;
        const std::string bytes = file.substr(offset, number == 1 ? 8388608 : std::string::npos);
        auto etag = run(upload_part(*api, base, created.meeting_id, number, http::make_body(bytes)));
        ASSERT_TRUE(etag) << etag.error().text();
        // The etag is the one the service returned; finalize has to list it with the part's
        // number.
        parts.push_back({number, *etag, bytes.size()});
    }
    // Sends the first eight bytes of part 2 once more, at the offset where that part begins. The
    // size and hash checked below show that the tail adds nothing to the finished file.
    auto tail = run(upload_tail(*api, base, created.meeting_id, 8388608, http::make_body("the last")));
    EXPECT_TRUE(tail) << tail.error().text();

    EXPECT_EQ(run(heartbeat(*api, created.meeting_id, created.internal_token)), HeartbeatAnswer::Accepted);
    // The heartbeat and this status change use the recording's internal token, whereas finalize
    // below is not given it.
    auto uploading = run(set_uploading(*api, created.meeting_id, created.internal_token, at(1s)));
    EXPECT_TRUE(uploading) << uploading.error().text();
    auto finalized = run(finalize(*api, created.meeting_id, parts, at(500ms), at(1s)));
    ASSERT_TRUE(finalized) << finalized.error().text();
    EXPECT_EQ(outcome_of(*finalized, created.meeting_id).kind(), uploader::UploadOutcome::Kind::Finalized);

    auto record = service.recording(created.meeting_id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->finalized);
    EXPECT_EQ(record->size, file.size());
    // An equal size alone would not reveal swapped or damaged parts; the hash does.
    EXPECT_EQ(record->sha256, sha256_hex(file));
    // The start time in the form the bodies use, with three digits for half a second.
    EXPECT_EQ(record->recording_started_at, "2024-05-01T09:30:00.500Z");
    EXPECT_EQ(record->status, "UPLOADING");
    EXPECT_EQ(record->heartbeats, 1u);
    const auto violations = service.violations();
    // The message is only evaluated when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(violations.empty()) << violations.front();

    // Asking to resume a finished upload gives Finalized, so a client that missed the answer to
    // finalize can learn that nothing is left to do.
    auto resumed = run(resume(*api, created.meeting_id, 2));
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(resumed->action, ResumeAction::Finalized);
}

TEST_F(UploadExchange, TheRecordingTokenAuthorisesTheHeartbeatTheStatusAndLiveAudio) {
    std::optional<std::string> upload_address;
    const Created created = create_and_init(records::RecordingKind::Audio, upload_address);
    // The worker address is dereferenced below, so the test cannot go on without it.
    ASSERT_TRUE(created.worker_url);

    // Chunks are counted from 0, unlike parts, and only the second is marked as the last.
    for (auto [number, last] : {std::pair{0u, false}, std::pair{1u, true}}) {
        records::AudioChunk chunk{number, std::vector<std::uint8_t>(1000, 0x1a), last};
        // The added slash must not end up in the request's path or keep the chunk from arriving.
        auto sent = run(upload_audio_chunk(*api, *created.worker_url + "/", created.meeting_id,
                                           created.internal_token, chunk));
        EXPECT_TRUE(sent) << sent.error().text();
    }
    auto record = service.recording(created.meeting_id);
    ASSERT_TRUE(record);
    // Guards the indexing below, and also makes sure the loop over the requests has audio chunks
    // to look at.
    ASSERT_EQ(record->audio_chunks.size(), 2u);
    EXPECT_FALSE(record->audio_chunks[0].last);
    EXPECT_TRUE(record->audio_chunks[1].last);
    EXPECT_EQ(record->audio_chunks[1].meeting_id, created.meeting_id);
    for (const auto& request : service.requests()) {
        if (request.route != Route::AudioChunk) continue;
        EXPECT_EQ(request.bearer, created.internal_token);
        // The expected flag follows from the chunk number: "true" for chunk 1 and "false" for
        // chunk 0. A missing header makes at() throw, which fails the test.
        EXPECT_EQ(request.headers.at("x-is-last-chunk"), request.headers.at("x-chunk-number") == "1" ? "true" : "false");
        EXPECT_EQ(request.headers.at("content-type"), "application/octet-stream");
    }

    // The body is plain text, not the JSON envelope, and must still show up in the error's text.
    service.script(Route::AudioChunk, Fault::answer(503, "worker busy", "text/plain"));
    records::AudioChunk chunk{2, {1, 2, 3}, false};
    auto refused = run(upload_audio_chunk(*api, *created.worker_url, created.meeting_id, created.internal_token, chunk));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "HTTP 503: worker busy");

    // A worker address that would carry the token in clear text off this machine is never used.
    auto insecure = run(upload_audio_chunk(*api, "http://worker.example.com", created.meeting_id,
                                           created.internal_token, chunk));
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().code(), "insecure_upload_url");

    struct Beat {
        Fault fault;
        HeartbeatAnswer answer;
    };
    // Only 401, 403 and 404 count as the service turning the recording down. Other errors, such as
    // 500 or 402, are ignored, so a passing fault does not look like a rejected token.
    for (const Beat& beat : {Beat{Fault::answer(500, "{}"), HeartbeatAnswer::Ignored},
                             Beat{Fault::answer(402, "{}"), HeartbeatAnswer::Ignored},
                             Beat{Fault::answer(401, "{}"), HeartbeatAnswer::Rejected},
                             Beat{Fault::answer(403, "{}"), HeartbeatAnswer::Rejected},
                             Beat{Fault::answer(404, "{}"), HeartbeatAnswer::Rejected}}) {
        service.script(Route::Heartbeat, beat.fault);
        EXPECT_EQ(run(heartbeat(*api, created.meeting_id, created.internal_token)), beat.answer);
    }
    // Read before the last heartbeat, which sends a wrong token on purpose, so the list covers
    // only the calls made with the right one.
    const auto violations = service.violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    // A token the service does not know for this recording is a rejection too.
    EXPECT_EQ(run(heartbeat(*api, created.meeting_id, "not-the-token")), HeartbeatAnswer::Rejected);
}

TEST_F(UploadExchange, AnInsecurePartAddressIsNeverSent) {
    // Counted first so that the comparison at the end does not depend on what the setup may have
    // sent.
    const std::size_t before = service.requests().size();
    auto etag = run(upload_part(*api, "http://uploads.example.com", "m1", 1, http::make_body("x")));
    ASSERT_FALSE(etag);
    // The refusal has the shape of an HTTP error with a code, so outcome_for can turn it into a
    // failed upload like any other error.
    EXPECT_EQ(etag.error().status(), 400);
    EXPECT_EQ(etag.error().code(), "insecure_upload_url");
    EXPECT_EQ(uploader::outcome_for(etag.error()).kind(), uploader::UploadOutcome::Kind::Failed);
    // An unchanged count shows that the part was not sent to the service's own address as a
    // fallback either.
    EXPECT_EQ(service.requests().size(), before);
}

TEST_F(UploadExchange, LostUploadsAndTooShortRecordingsComeBackAsTheirCodes) {
    std::optional<std::string> upload_address;
    const Created created = create_and_init(records::RecordingKind::Video, upload_address);
    // The service drops the upload it had begun and refuses the next part with this code.
    service.forget_upload(created.meeting_id, "UPLOAD_NOT_INITIALIZED");
    auto part = run(upload_part(*api, upload_base(*api, upload_address), created.meeting_id, 1, http::make_body("x")));
    ASSERT_FALSE(part);
    // Lost is an alternative of its own in what call_failed returns, which keeps an upload the
    // service no longer knows apart from other failures.
    EXPECT_TRUE(std::holds_alternative<uploader::Lost>(uploader::call_failed(part.error()))) << part.error().text();

    service.script(Route::Finalize, Fault::too_short());
    auto finalized = run(finalize(*api, created.meeting_id, {}, at(), at()));
    // A recording that is too short arrives as an answer, not as an error, so a caller must pass
    // it to outcome_of before taking the upload as done.
    ASSERT_TRUE(finalized) << finalized.error().text();
    EXPECT_EQ(outcome_of(*finalized, created.meeting_id), uploader::UploadOutcome::too_short());
}

TEST_F(UploadExchange, RequestsThatHangEndOnVirtualTime) {
    std::optional<std::string> upload_address;
    const Created created = create_and_init(records::RecordingKind::Video, upload_address);
    const std::string base = upload_base(*api, upload_address);

    // A part has 120 s; a request without its own limit ends once nothing has moved for 120 s.
    service.script(Route::UploadPart, Fault::hang());
    // Both requests are scripted before either is sent, so each meets its hang.
    service.script(Route::Resume, Fault::hang());
    // Spawned, not run, so that both wait at the same time while this thread moves the clock.
    auto part = rt.spawn(upload_part(*api, base, created.meeting_id, 1, http::make_body("x")));
    auto resumed = rt.spawn(resume(*api, created.meeting_id, 0));
    // Three requests come from create_and_init and two from the tasks above. Waiting for all five
    // makes sure both are under way before time moves; otherwise the 119 s could pass before a
    // request had begun.
    ASSERT_TRUE(runtime::wait_until([&] { return service.requests().size() >= 5; }));
    // One second short of the limit, so neither may have ended.
    clock->advance(119s);
    EXPECT_FALSE(part.is_finished());
    EXPECT_FALSE(resumed.is_finished());
    // Moves on in steps of one second until both have ended, because a limit may have started
    // slightly after its request arrived. The test therefore fixes that they end, not the exact
    // second.
    ASSERT_TRUE(runtime::wait_until([&] {
        clock->advance(1s);
        return part.is_finished() && resumed.is_finished();
    }));
    auto part_result = part.join_blocking();
    auto resume_result = resumed.join_blocking();
    // Two layers: the outer result tells whether the task could be joined, the inner one how the
    // request ended.
    ASSERT_TRUE(part_result && resume_result);
    ASSERT_FALSE(*part_result);
    // Running out of time is reported as a network error, not as an answer from the service.
    EXPECT_TRUE(part_result->error().is_network()) << part_result->error().text();
    ASSERT_FALSE(*resume_result);
    EXPECT_TRUE(resume_result->error().is_network()) << resume_result->error().text();
}

}  // namespace
}  // namespace tandrel::upload::protocol
