/*
 * Runs the local service in the test's own process and talks to it over real HTTP with the
 * program's client. The fixture signs in a session; attach() creates a recording and opens its
 * upload, part() sends numbered pieces, and finalize_body() lists their etags to close it. Most
 * tests then compare two views: the answers the client got, and what the service kept, such as the
 * recording, its parts and the violations of the protocol it noted. Faults are scripted per route
 * before the request they should hit. The last two tests build their own service, one on a virtual
 * clock and one with TLS.
 */
#include "local_service/local_service.hpp"

#include "http/client.hpp"
#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace tandrel::local_service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Used twice in the create body: alone as clientStartId and after "zoom:" as meetingSpaceId.
constexpr char kStartId[] = "3f1c2b7e-8a4d-4c1e-9b2a-5d6e7f809a1b";

// Computes the digest apart from the service, so the service's own sum is checked against a second
// source. EVP_Digest sets n to 32 for SHA-256, and each byte becomes two digits (10 gives "0a"),
// so the result has 64 characters.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// The order of these lines matters: ordered_json writes keys as they were inserted, and the
// service refuses a create body whose keys come in another order. A new key must go in its place,
// not at the end.
Json video_create_body() {
    Json b;
    b["captureFps"] = 20;
    b["captureHeight"] = 1080;
    b["captureWidth"] = 1920;
    b["clientStartId"] = kStartId;
    b["hasAudio"] = true;
    b["mediaType"] = "video";
    b["meetingSpaceId"] = std::string("zoom:") + kStartId;
    b["mimeType"] = "video/webm;codecs=vp8,opus";
    b["recordingMode"] = "extension";
    b["title"] = "Zoom call";
    return b;
}

// Talks to the service the way the program does, one request at a time.
class ServiceTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: session needs a running service,
    // and the runtime outlives the client whose requests it drives.
    runtime::Runtime rt;
    LocalService service;
    http::Client client;
    SessionTokens session = service.create_session();

    // For exchanges that must succeed. A failed one marks the test as failed and gives a default
    // response, so the caller goes on; use try_send where the failure itself is expected.
    http::Response send(http::Method method, const std::string& url, const std::string& bearer,
                        std::optional<std::string> body = std::nullopt,
                        std::string type = "application/json", std::vector<http::Header> extra = {}) {
        auto result = try_send(method, url, bearer, std::move(body), std::move(type), std::move(extra));
        EXPECT_TRUE(result) << result.error().message;
        return result ? *result : http::Response{};
    }

    // Blocks until the exchange ends and hands back its error, if there is one, without failing
    // the test.
    Result<http::Response> try_send(http::Method method, const std::string& url, const std::string& bearer,
                                    std::optional<std::string> body = std::nullopt,
                                    std::string type = "application/json", std::vector<http::Header> extra = {}) {
        http::Request request;
        request.method = method;
        request.url = url;
        // An empty bearer sends no Authorization header at all, which the refresh route requires.
        if (!bearer.empty()) request.headers.push_back({"Authorization", "Bearer " + bearer});
        // Without a body there is no Content-Type either, as in the heartbeat request.
        if (body) {
            request.headers.push_back({"Content-Type", type});
            request.body = http::make_body(*body);
        }
        for (auto& h : extra) request.headers.push_back(std::move(h));
        return rt.block_on(client.send(std::move(request)));
    }

    // Throws when the body is not JSON. A missing "data" gives null instead, and the failure then
    // comes when a caller reads a string from it.
    static Json data(const http::Response& r) { return Json::parse(r.body)["data"]; }

    // Creates and initialises a recording: answers its meeting id and internal token.
    std::pair<std::string, std::string> attach() {
        auto created = send(http::Method::Post, service.base_url() + "/recordings", session.access_token,
                            video_create_body().dump());
        EXPECT_EQ(created.status, 200) << created.body;
        auto id = data(created)["meetingId"].get<std::string>();
        auto token = data(created)["internalToken"].get<std::string>();
        // Opens the upload, which the parts sent by the tests then fill.
        auto init = send(http::Method::Post, service.base_url() + "/recordings/" + id + "/init-chunked-upload",
                         session.access_token, R"({"clientUploadRecovery":true})");
        EXPECT_EQ(data(init)["uploadBaseUrl"], service.upload_base_url());
        return {id, token};
    }

    // Parts go to the upload address, not to base_url(). An empty bearer stands for the session's
    // access token.
    http::Response part(const std::string& id, std::uint32_t number, const std::string& bytes,
                        const std::string& bearer = {}) {
        return send(http::Method::Post,
                    fmt::format("{}/recordings/{}/upload-chunk?partNumber={}", service.upload_base_url(), id, number),
                    bearer.empty() ? session.access_token : bearer, bytes, "application/octet-stream");
    }

    // Lists the parts in the order given, without sorting or checking them, so a test can also
    // name a part it never uploaded. The two fixed times lie 600.5 seconds apart.
    std::string finalize_body(const std::vector<std::pair<std::uint32_t, std::string>>& parts) {
        Json list = Json::array();
        for (const auto& [n, etag] : parts) {
            Json p;
            p["etag"] = etag;
            p["partNumber"] = n;
            list.push_back(p);
        }
        Json b;
        b["parts"] = list;
        b["recordingStartedAt"] = "2024-01-01T00:00:00Z";
        b["recordingStoppedAt"] = "2024-01-01T00:10:00.500Z";
        return b.dump();
    }
};

TEST_F(ServiceTest, assembles_an_uploaded_recording_and_keeps_its_digest) {
    auto [id, token] = attach();
    auto base = service.base_url() + "/recordings/" + id;
    EXPECT_EQ(send(http::Method::Post, base + "/mark-recording-started", session.access_token,
                   R"({"recordingStartedAt":"2024-01-01T00:00:00Z"})").status, 200);
    // The first part is exactly kPartSize bytes, so the second one starts at that offset.
    std::string first(kPartSize, 'a');
    // One odd byte keeps the part from being uniform, so bytes moved around inside it would change
    // the digest.
    first[12345] = 'z';
    std::string last = "the last bytes of the file";
    auto etag1 = data(part(id, 1, first))["etag"].get<std::string>();
    // The tail starts right after part 1 and carries the same 26 bytes that part 2 sends next. The
    // size check below shows that they are counted once.
    auto tail = send(http::Method::Put, fmt::format("{}/recordings/{}/upload-tail?offset={}", service.upload_base_url(), id, kPartSize),
                     session.access_token, last, "application/octet-stream");
    EXPECT_EQ(tail.status, 200);
    auto etag2 = data(part(id, 2, last))["etag"].get<std::string>();
    // The internal routes take the recording's own token; the user's session token is refused
    // there.
    EXPECT_EQ(send(http::Method::Patch, service.base_url() + "/internal/recordings/" + id + "/heartbeat", token).status, 200);
    EXPECT_EQ(send(http::Method::Patch, service.base_url() + "/internal/recordings/" + id + "/status", token,
                   R"({"endedAt":"2024-01-01T00:10:00.500Z","status":"UPLOADING"})").status, 200);
    auto done = send(http::Method::Post, base + "/finalize-upload", session.access_token,
                     finalize_body({{1, etag1}, {2, etag2}}));
    EXPECT_EQ(done.status, 200) << done.body;
    // The answer says COMPLETED, while the recording's status stays at UPLOADING, the last value
    // the status route was sent.
    EXPECT_EQ(data(done)["status"], "COMPLETED");

    auto rec = service.recording(id);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->finalized);
    EXPECT_EQ(rec->size, kPartSize + last.size());
    EXPECT_EQ(rec->sha256, sha256_hex(first + last));
    // The digest and the assembled bytes are checked separately, so a digest over other bytes than
    // those kept would be noticed.
    EXPECT_EQ(service.assembled(id), first + last);
    EXPECT_EQ(rec->heartbeats, 1u);
    EXPECT_EQ(rec->status, "UPLOADING");
    ASSERT_EQ(rec->tails.size(), 1u);
    EXPECT_EQ(rec->tails[0].offset, kPartSize);
    // The service notes each breach of the protocol, so an empty list means that the whole
    // sequence above was accepted as well-formed.
    EXPECT_THAT(service.violations(), ::testing::IsEmpty());
}

TEST_F(ServiceTest, refuses_requests_that_break_the_protocol) {
    auto [id, token] = attach();
    auto base = service.base_url() + "/recordings/" + id;
    std::string short_etag = data(part(id, 1, "short first part"))["etag"];
    Json reordered = video_create_body();
    // Has the same keys as the valid body, but with title moved from last place to first, so the
    // order is what the service objects to.
    Json wrong_order;
    wrong_order["title"] = "x";
    for (auto& [k, v] : reordered.items()) {
        if (k != "title") wrong_order[k] = v;
    }
    struct Case {
        const char* name;
        http::Method method;
        std::string url;
        std::string bearer;
        std::optional<std::string> body;
        std::uint16_t status;
        // A piece of the text that the service notes for itself, not of the answer the client
        // receives.
        const char* violation;
    };
    const std::vector<Case> cases = {
        {"keys out of order", http::Method::Post, service.base_url() + "/recordings", session.access_token,
         wrong_order.dump(), 400, "in this order"},
        {"heartbeat with the user's token", http::Method::Patch,
         service.base_url() + "/internal/recordings/" + id + "/heartbeat", session.access_token, std::nullopt, 401,
         "not the recording's token"},
        {"session route with the recording's token", http::Method::Post, base + "/resume-upload", token,
         R"({"committedParts":0})", 401, "not a user's session"},
        {"short part that is not the last", http::Method::Post, base + "/finalize-upload", session.access_token,
         finalize_body({{1, short_etag}, {2, short_etag}}), 400, "part 2 was never stored"},
        {"refresh with a bearer token", http::Method::Post, service.base_url() + "/auth/refresh", session.access_token,
         R"({"refreshToken":"nope"})", 401, "carries no bearer token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty list, so that exactly one violation can be expected
        // below.
        service.clear_requests();
        auto answer = send(c.method, c.url, c.bearer, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // An assertion, because the next line reads the first element.
        ASSERT_EQ(service.violations().size(), 1u);
        EXPECT_THAT(service.violations()[0], HasSubstr(c.violation));
    }
}

TEST_F(ServiceTest, expires_and_rotates_session_tokens) {
    auto url = service.base_url() + "/recordings";
    // Ends the access token only; the refresh token still works, as the exchange below needs.
    service.expire_access_token(session.access_token);
    auto refused = send(http::Method::Post, url, session.access_token, video_create_body().dump());
    EXPECT_EQ(refused.status, 401);

    auto refresh_body = Json{{"refreshToken", session.refresh_token}}.dump();
    // Sent without a bearer token, since the service counts one on this route as a violation.
    auto fresh = send(http::Method::Post, service.base_url() + "/auth/refresh", "", refresh_body);
    ASSERT_EQ(fresh.status, 200);
    auto tokens = data(fresh);
    EXPECT_NE(tokens["refreshToken"], session.refresh_token);
    EXPECT_TRUE(service.is_valid_access_token(tokens["accessToken"].get<std::string>()));
    // The old refresh token went with the rotation.
    EXPECT_EQ(send(http::Method::Post, service.base_url() + "/auth/refresh", "", refresh_body).status, 401);
    // The request refused at the start now passes with the new token, and nothing else in it has
    // changed.
    EXPECT_EQ(send(http::Method::Post, url, tokens["accessToken"], video_create_body().dump()).status, 200);
    // Expired and used-up tokens are answered with 401 but are not breaches of the protocol.
    EXPECT_THAT(service.violations(), ::testing::IsEmpty());
}

// Each fault hits one upload of part 1, and the test checks both what the client sees and whether
// the part was kept. A lost or cut answer comes after the part is stored, so a client's error does
// not prove that the upload failed.
TEST_F(ServiceTest, plays_scripted_faults_once_each) {
    auto [id, token] = attach();
    struct Case {
        const char* name;
        Fault fault;
        std::optional<std::uint16_t> status;  // none: the exchange fails
        const char* body_or_error;
        // Whether the service holds part 1 after the faulty exchange.
        bool part_stored;
    };
    const std::vector<Case> cases = {
        {"any envelope", Fault::error(503, "BUSY", "try later"), 503, "\"code\":\"BUSY\"", false},
        {"not JSON", Fault::not_json(), 200, "<html>", false},
        {"dropped mid-body", Fault::drop_mid_body(), std::nullopt, "could not", false},
        {"answer lost", Fault::lose_answer(), std::nullopt, "could not read the answer", true},
        {"answer cut", Fault::cut_answer(), std::nullopt, "closed before the answer was complete", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.forget_upload(id, "RESET");  // start each case without parts
        // Opens the upload again after it was forgotten, before the fault is scripted, so that the
        // fault meets the part and not this request.
        send(http::Method::Post, service.base_url() + "/recordings/" + id + "/init-chunked-upload",
             session.access_token, R"({"clientUploadRecovery":true})");
        service.script(Route::UploadPart, c.fault);
        // Uses try_send because some cases expect the exchange itself to fail, which send would
        // report as a test failure.
        auto answer = try_send(http::Method::Post,
                               fmt::format("{}/recordings/{}/upload-chunk?partNumber=1", service.upload_base_url(), id),
                               session.access_token, std::string(300000, 'p'), "application/octet-stream");
        if (c.status) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answer->status, *c.status);
            EXPECT_THAT(answer->body, HasSubstr(c.body_or_error));
        } else {
            ASSERT_FALSE(answer);
            EXPECT_THAT(answer.error().message, HasSubstr(c.body_or_error));
        }
        EXPECT_EQ(service.recording(id)->parts.count(1), c.part_stored ? 1u : 0u);
        // The fault is spent: the same request now goes through.
        EXPECT_EQ(part(id, 1, "again").status, 200);
    }
}

TEST_F(ServiceTest, answers_a_lost_upload_with_its_code_and_restarts_it_on_resume) {
    auto [id, token] = attach();
    auto base = service.base_url() + "/recordings/" + id;
    ASSERT_EQ(part(id, 1, std::string(kPartSize, 'x')).status, 200);
    // Drops the stored part and sets the code that later requests for this upload are answered
    // with.
    service.forget_upload(id, "MULTIPART_GONE");
    auto lost = part(id, 2, "more");
    EXPECT_EQ(lost.status, 404);
    // In an error the code sits at the top level of the body, not under "data", so data() is of no
    // use here.
    EXPECT_EQ(Json::parse(lost.body)["code"], "MULTIPART_GONE");
    auto resumed = send(http::Method::Post, base + "/resume-upload", session.access_token, R"({"committedParts":1})");
    // The client claims one committed part but the service has none left, so it must begin again
    // from part 1.
    EXPECT_EQ(data(resumed)["action"], "restart");
    EXPECT_EQ(data(resumed)["uploadBaseUrl"], service.upload_base_url());
    ASSERT_EQ(part(id, 1, "from the start").status, 200);
    // The same request as before gets another answer, because the service now holds the one part
    // that the client claims.
    auto again = send(http::Method::Post, base + "/resume-upload", session.access_token, R"({"committedParts":1})");
    EXPECT_EQ(data(again)["action"], "upload");
}

TEST(LocalServiceClock, delays_and_hangs_on_the_test_clock) {
    // Runtime and service share this clock, so the client's timeouts and the service's delays move
    // only when the test advances it.
    auto clock = runtime::VirtualClock::create();
    runtime::Runtime rt(clock);
    ServiceOptions options;
    options.clock = clock;
    LocalService service(options);
    http::Client client;
    auto tokens = service.create_session();
    // Faults belong to a route: the create request below goes to another one and is answered
    // without the clock moving.
    service.script(Route::LiveToken, Fault::delay_by(30s));
    service.script(Route::SignInPoll, Fault::hang());

    auto created = rt.block_on(client.send([&] {
        http::Request r;
        r.method = http::Method::Post;
        r.url = service.base_url() + "/recordings";
        r.headers = {{"Authorization", "Bearer " + tokens.access_token}, {"Content-Type", "application/json"}};
        r.body = http::make_body(video_create_body().dump());
        return r;
    }()));
    ASSERT_TRUE(created && created->status == 200);
    auto id = Json::parse(created->body)["data"]["meetingId"].get<std::string>();

    http::Request token_request;
    token_request.method = http::Method::Post;
    token_request.url = service.base_url() + "/recordings/" + id + "/live-transcription-token";
    token_request.headers = {{"Authorization", "Bearer " + tokens.access_token}};
    // Spawned rather than blocked on, because the answer comes only after this thread has moved
    // the clock.
    auto delayed = rt.spawn(client.send(token_request));
    http::Request poll;
    poll.url = service.base_url() + "/auth/addon-session/abc";
    auto hung = rt.spawn(client.send(poll));
    // Makes sure the poll has reached the service before time moves.
    ASSERT_TRUE(runtime::wait_until([&] { return service.count(Route::SignInPoll) == 1; }));
    // Both clients' idle watchdogs and the service's delay are waiting on the clock.
    ASSERT_TRUE(runtime::wait_until([&] { return clock->pending_timers() == 3; }));

    // The delay is 30 s: after 29 s the answer must still be held back, and one more second
    // releases it.
    clock->advance(29s);
    EXPECT_FALSE(delayed.is_finished());
    clock->advance(1s);
    ASSERT_TRUE(runtime::wait_until([&] { return delayed.is_finished(); }));
    auto token = rt.block_on(delayed.join());
    // Two layers are checked: that the task ran to its end, and that the exchange inside it
    // succeeded.
    ASSERT_TRUE(token && *token);
    EXPECT_THAT((*token)->body, HasSubstr("\"token\":\"stt_"));

    EXPECT_FALSE(hung.is_finished());
    // The client's own idle limit (120 s without bytes) ends the hung poll, whenever in the first 30 s its
    // last byte went out.
    clock->advance(120s);
    ASSERT_TRUE(runtime::wait_until([&] { return hung.is_finished(); }));
    auto outcome = rt.block_on(hung.join());
    // The task ends normally; the error is in the exchange result that it carries.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
}

TEST(LocalServiceTls, serves_https_with_a_test_authority) {
    TestCertificateAuthority ca;
    ServiceOptions options;
    options.tls = ca.issue({"127.0.0.1"});
    LocalService service(options);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // port open.
    EXPECT_EQ(service.base_url().rfind("https://127.0.0.1:", 0), 0u);
    runtime::Runtime rt;
    http::ClientOptions client_options;
    // With the system's roots off, the test authority is the only one the client accepts, so the
    // handshake depends on its certificate.
    client_options.system_roots = false;
    client_options.extra_ca_pem = ca.certificate_pem();
    http::Client client(client_options);
    http::Request poll;
    poll.url = service.base_url() + "/auth/addon-session/not-yet";
    auto answer = rt.block_on(client.send(poll));
    ASSERT_TRUE(answer) << answer.error().message;
    // A 404 is enough here: the sign-in is unknown, but the answer did arrive over TLS.
    EXPECT_EQ(answer->status, 404);
}

}  // namespace
}  // namespace tandrel::local_service
