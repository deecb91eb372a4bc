// The service client against our loopback stand-in of the service: bearer tokens, the one refresh on 401,
// the answers that count, and the addresses and certificates it refuses.

#include "auth/api_client.hpp"
#include "auth/memory_token_store.hpp"

#include "local_service/local_service.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tandrel::auth::api {
namespace {

using namespace std::chrono_literals;
using local_service::Fault;
using local_service::LocalService;
using local_service::Route;
using local_service::ServiceOptions;
using Json = nlohmann::ordered_json;

// The ordered JSON type keeps insertion order, so dump() gives the same text each time and a test
// can compare the sent body byte for byte. The id also goes into meetingSpaceId, so two ids give
// two different bodies.
Json create_body(const char* client_start_id) {
    Json body = Json::object();
    body["captureFps"] = 20;
    body["captureHeight"] = 720;
    body["captureWidth"] = 1280;
    body["clientStartId"] = client_start_id;
    body["hasAudio"] = true;
    body["mediaType"] = "video";
    body["meetingSpaceId"] = std::string("desktop:") + client_start_id;
    body["mimeType"] = "video/webm;codecs=vp8,opus";
    body["recordingMode"] = "extension";
    body["title"] = "Screen recording";
    return body;
}

constexpr const char* kFirstId = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSecondId = "22222222-2222-4222-8222-222222222222";

// A signed-out client, a loopback service and a runtime for each test. Service and runtime share
// one virtual clock, so a scripted delay passes only when a test advances the clock.
class ServiceClient : public ::testing::Test {
protected:
    static ServiceOptions options(const std::shared_ptr<runtime::Clock>& clock) {
        ServiceOptions o;
        o.clock = clock;
        return o;
    }

    // Opens a session at the service and puts its tokens in the client's store. The returned copy
    // lets a test check later whether the stored tokens were replaced, kept or cleared. Uses
    // EXPECT because ASSERT cannot return from a function with a result.
    tokens::Tokens sign_in() {
        auto session = service.create_session();
        tokens::Tokens tokens{session.access_token, session.refresh_token};
        EXPECT_TRUE(store->save(tokens));
        return tokens;
    }

    // Drives the request on the runtime until it is finished, including any refresh and second
    // attempt the client makes on the way.
    ApiResult<Payload> create(const char* id) {
        return rt.block_on(api->send_json(http::Method::Post, "/recordings", create_body(id)));
    }

    // Copies of the requests the service has recorded for one route, including those it answered
    // with an error; a later request does not change the result.
    std::vector<local_service::RequestRecord> requests_of(Route route) const {
        std::vector<local_service::RequestRecord> found;
        for (auto& request : service.requests()) {
            if (request.route == route) found.push_back(request);
        }
        return found;
    }

    // Members are initialized in the order they are declared: the service and the runtime need the
    // clock, and the client needs the service's address and the store.
    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    LocalService service{options(clock)};
    std::shared_ptr<tokens::MemoryTokenStore> store = std::make_shared<tokens::MemoryTokenStore>();
    runtime::Runtime rt{clock};
    // Trailing slashes on the base address are dropped.
    std::shared_ptr<ApiClient> api = std::make_shared<ApiClient>(service.base_url() + "///", store);
};

TEST_F(ServiceClient, SendsTheStoredAccessTokenToTheBaseAddress) {
    const tokens::Tokens tokens = sign_in();
    EXPECT_EQ(api->base_url(), service.base_url());

    auto created = create(kFirstId);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_TRUE(created->json().contains("meetingId"));

    // Looks at the service's side of the exchange: one request, with the stored token as bearer
    // and the body unchanged.
    auto sent = requests_of(Route::CreateRecording);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bearer, tokens.access_token);
    EXPECT_EQ(sent[0].headers["content-type"], "application/json");
    EXPECT_EQ(sent[0].body, create_body(kFirstId).dump());
    // The streamed text is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(service.violations().empty()) << service.violations().front();
}

TEST_F(ServiceClient, WithoutASessionNothingIsSent) {
    // No sign_in() before this, so the store is empty and the client must stop before it reaches
    // the network.
    auto created = create(kFirstId);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is_signed_out());
    EXPECT_EQ(created.error().text(), "signed out");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceClient, TwoConcurrentRejectionsMakeOneRefresh) {
    const tokens::Tokens old_tokens = sign_in();
    service.expire_access_tokens();
    // The refresh waits on virtual time, so both requests are surely answered 401 before it completes.
    service.script(Route::Refresh, Fault::delay_by(1s));

    // Spawned, not awaited, so that both requests are under way with the same expired token.
    auto first = rt.spawn(api->send_json(http::Method::Post, "/recordings", create_body(kFirstId)));
    auto second = rt.spawn(api->send_json(http::Method::Post, "/recordings", create_body(kSecondId)));
    // Time stands still until both 401 answers are recorded. If the clock moved earlier, the
    // refresh could finish before the second request was rejected, and the test would not cover
    // two concurrent rejections.
    ASSERT_TRUE(runtime::wait_until([&] {
        int rejected = 0;
        for (auto& request : requests_of(Route::CreateRecording)) rejected += request.status == 401;
        return rejected == 2;
    }));
    // Advances on each poll, because the delay may begin only after an earlier advance; a single
    // step could be spent too soon and leave the refresh waiting.
    ASSERT_TRUE(runtime::wait_until([&] {
        clock->advance(1s);
        return first.is_finished() && second.is_finished();
    }));

    auto a = rt.block_on(first.join());
    auto b = rt.block_on(second.join());
    // Two layers can fail: the join of the task and the API call within it. The message is taken
    // from whichever did.
    ASSERT_TRUE(a && *a) << (a ? a->error().text() : a.error().message);
    ASSERT_TRUE(b && *b) << (b ? b->error().text() : b.error().message);

    EXPECT_EQ(service.count(Route::Refresh), 1u);
    const auto stored = store->load();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->access_token, old_tokens.access_token);
    std::vector<std::string> bearers;
    for (auto& request : requests_of(Route::CreateRecording)) {
        if (request.status != 401) bearers.push_back(request.bearer);
    }
    // Both second attempts carry the token that the single refresh stored. With the two rejected
    // ones, the service has seen four create requests.
    EXPECT_EQ(bearers, (std::vector<std::string>{stored->access_token, stored->access_token}));
}

TEST_F(ServiceClient, TheRefreshCarriesOnlyTheRefreshToken) {
    const tokens::Tokens old_tokens = sign_in();
    service.expire_access_tokens();
    // The stored access token is expired, so this succeeds only through a 401, a refresh and a
    // second attempt.
    ASSERT_TRUE(create(kFirstId));

    auto refresh = requests_of(Route::Refresh);
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_TRUE(refresh[0].bearer.empty());
    EXPECT_EQ(refresh[0].headers.count("authorization"), 0u);
    // The raw string ends where the token begins, and the last piece closes the quote and the
    // brace: a token abc gives {"refreshToken":"abc"}.
    EXPECT_EQ(refresh[0].body, R"({"refreshToken":")" + old_tokens.refresh_token + "\"}");
    const auto stored = store->load();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->refresh_token, old_tokens.refresh_token);  // rotated, and kept
    EXPECT_TRUE(service.is_valid_access_token(stored->access_token));
}

TEST_F(ServiceClient, ARefreshAnswered401ClearsTheSessionAndTheNextCallSendsNothing) {
    const tokens::Tokens tokens = sign_in();
    service.expire_access_tokens();
    // With the access token expired and the refresh token revoked, the create and the refresh it
    // causes are both answered 401.
    service.revoke_refresh_token(tokens.refresh_token);

    auto created = create(kFirstId);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is_signed_out());
    EXPECT_EQ(store->load(), std::nullopt);

    // Counted after the failed call, so the comparison below covers the second call alone.
    const std::size_t sent = service.requests().size();
    auto again = create(kSecondId);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_signed_out());
    EXPECT_EQ(service.requests().size(), sent);
}

TEST_F(ServiceClient, ASecond401AfterTheRefreshIsReturnedWithoutAnotherRefresh) {
    sign_in();
    // The fault is set for two answers, the first attempt and the one after the refresh. The
    // refresh route is left alone and succeeds, so the second 401 cannot be blamed on an old
    // token.
    service.script(Route::CreateRecording, Fault::error(401, "UNAUTHORIZED", "token expired"), 2);
    auto created = create(kFirstId);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "HTTP 401 UNAUTHORIZED: token expired");
    EXPECT_EQ(service.count(Route::Refresh), 1u);
    EXPECT_EQ(service.count(Route::CreateRecording), 2u);
}

// Only a 401 to the refresh ends the session. In the cases here the refresh fails in other ways: a
// server error, a refusal under status 200, unreadable or misshapen answers, and a store that will
// not save. Each time the old tokens must stay and the refresh's own error must reach the caller.
TEST_F(ServiceClient, AFailedRefreshKeepsTheStoredSession) {
    struct Case {
        const char* name;
        std::function<void(LocalService&, tokens::MemoryTokenStore&)> arrange;
        std::string text;
    };
    const std::vector<Case> cases{
        {"server error", [](LocalService& s, auto&) { s.script(Route::Refresh, Fault::error(500, "OOPS", "down")); },
         "HTTP 500 OOPS: down"},
        {"refused envelope",
         [](LocalService& s, auto&) { s.script(Route::Refresh, Fault::error(200, "NOPE", "not now")); },
         "HTTP 200 NOPE: not now"},
        {"not json", [](LocalService& s, auto&) { s.script(Route::Refresh, Fault::not_json(200)); },
         "HTTP 200: 200 OK"},
        {"tokens beside data",
         [](LocalService& s, auto&) {
             // The tokens are at the top level and not under "data", so the client finds null
             // where it expects an object.
             s.script(Route::Refresh, Fault::answer(200, R"({"success":true,"accessToken":"a","refreshToken":"r"})"));
         },
         "HTTP 200: unexpected response shape: expected an object, found null"},
        {"store refuses",
         [](LocalService&, tokens::MemoryTokenStore& st) { st.fail_saves(true); },
         "network error: could not store the session: write the session to the credential store: the store is "
         "read-only"},
    };
    for (const Case& c : cases) {
        // sign_in() saves to this same store, so a refusal set by an earlier case has to be lifted
        // first.
        store->fail_saves(false);
        const tokens::Tokens tokens = sign_in();
        service.expire_access_tokens();
        // Clears what earlier cases scripted, so that the refresh meets only the fault arranged
        // next.
        service.clear_faults();
        c.arrange(service, *store);

        auto created = create(kFirstId);
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error().text(), c.text) << c.name;
        // Compared with this round's tokens, since each round signs in anew.
        EXPECT_EQ(store->load(), tokens) << c.name;
    }
}

TEST_F(ServiceClient, OnlySuccessWithA2xxStatusIsAnAnswer) {
    sign_in();
    service.script(Route::CreateRecording,
                   Fault::answer(404, R"({"success":true,"data":{"meetingId":"m","internalToken":"t"}})"));
    auto created = create(kFirstId);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().status(), 404);
    // The body claims success but the status decides. It holds no error code or message, so the
    // text falls back to the status line.
    EXPECT_EQ(created.error().text(), "HTTP 404: 404 Not Found");
}

// A successful answer of exactly `size` bytes: the route's data, padded with a member no record reads.
std::string padded_answer(Route route, std::size_t size) {
    const std::string head = route == Route::Refresh
                                 ? R"({"success":true,"data":{"accessToken":"a2","refreshToken":"r2","notes":")"
                                 : R"({"success":true,"data":{"meetingId":"m1","internalToken":"t1","notes":")";
    const std::string tail = R"("}})";
    // `size` must be at least head plus tail, or the unsigned subtraction wraps. For a create
    // answer these are 71 and 3 characters, so a size of 100 gets 26 fillers.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ServiceClient, AnAnswerLongerThanAnyJsonAnswerFailsItsRequestAsANetworkError) {
    const tokens::Tokens tokens = sign_in();
    struct Case {
        const char* name;
        Route route;
        std::size_t size;
        bool read;
    };
    // The first two rows pin the limit itself: exactly kMaxAnswer bytes are still read, one more
    // is refused. The last row sends the oversized answer to the refresh, not to the create.
    const std::vector<Case> cases = {
        {"an answer of the limit", Route::CreateRecording, kMaxAnswer, true},
        {"one byte past it", Route::CreateRecording, kMaxAnswer + 1, false},
        {"far past it", Route::CreateRecording, 8 * kMaxAnswer, false},
        {"a refresh far past it", Route::Refresh, 8 * kMaxAnswer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without an expired access token the client would not refresh, and the scripted answer
        // would go unused.
        if (c.route == Route::Refresh) service.expire_access_token(tokens.access_token);
        service.script(c.route, Fault::answer(200, padded_answer(c.route, c.size)));
        auto created = create(kFirstId);
        if (c.read) {
            ASSERT_TRUE(created) << created.error().text();
            EXPECT_EQ(created->json()["meetingId"], "m1");
            continue;
        }
        ASSERT_FALSE(created);
        // Reported as a network error although the service answered with status 200.
        EXPECT_TRUE(created.error().is_network()) << created.error().text();
        EXPECT_NE(created.error().text().find(fmt::format("the answer is longer than {} bytes", kMaxAnswer)),
                  std::string::npos)
            << created.error().text();
    }
    // The refused refresh kept the session.
    EXPECT_EQ(store->load(), tokens);
}

TEST_F(ServiceClient, AnInsecureUploadAddressIsRefusedBeforeAnythingIsSent) {
    sign_in();
    auto sent = rt.block_on(api->send_bytes(http::Method::Post,
                                            "http://uploads.example.com/recordings/m/upload-chunk?partNumber=1",
                                            http::make_body("bytes"), 120s));
    ASSERT_FALSE(sent);
    // The client makes up this status itself; it did not come from an answer. The code
    // insecure_upload_url lets a caller tell it from a real 400.
    EXPECT_EQ(sent.error().status(), 400);
    EXPECT_EQ(sent.error().code(), "insecure_upload_url");
    EXPECT_EQ(sent.error().text(), "HTTP 400 insecure_upload_url: refusing to send the session over http");
    EXPECT_TRUE(service.requests().empty());
}

// Each case spoils either the address or the stored access token. The refusal must come from the
// client, carry status 400 and not count as a network error, and the service must see no request
// at all.
TEST_F(ServiceClient, RequestsThatCannotBeSentAreRefusedLocallyAndAreNoNetworkError) {
    struct Case {
        const char* name;
        // Empty means that the case is about the token and goes through create(); otherwise bytes
        // are sent to this address.
        std::string address;
        std::string access_token;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"address without host", "https:///recordings/m/upload-chunk", "", "HTTP 400: address without host"},
        {"invalid address", "https://127.0.0.1/recordings#part", "", "HTTP 400: invalid address"},
        {"token with a line break", "", "abc\r\nX-Injected: 1", "holds a control character"},
        {"token with a control byte", "", std::string("abc\x01", 4), "holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tokens = sign_in();
        if (!c.access_token.empty()) {
            // Only the access token is replaced; the refresh token stays valid, yet the client
            // must not try a refresh either.
            ASSERT_TRUE(store->save({c.access_token, tokens.refresh_token}));
        }
        auto sent = c.address.empty() ? create(kFirstId)
                                      : rt.block_on(api->send_bytes(http::Method::Put, c.address,
                                                                    http::make_body("bytes"), 120s));
        ASSERT_FALSE(sent);
        EXPECT_FALSE(sent.error().is_network());
        EXPECT_EQ(sent.error().status(), 400);
        EXPECT_NE(sent.error().text().find(c.text), std::string::npos) << sent.error().text();
        // Both bad tokens begin with abc, so finding it in the message would mean that part of a
        // token had leaked.
        EXPECT_EQ(sent.error().text().find("abc"), std::string::npos) << "a token is never quoted";
    }
    // Checked after the loop, so it covers all the cases together.
    EXPECT_TRUE(service.requests().empty());
}

// TLS: the client checks the chain and that the certificate names the address's host.
class SecureServiceClient : public ::testing::Test {
protected:
    // Starts a TLS service whose certificate carries `names`, signs in and sends one create
    // request. With `trust_ca` false the client is not told of the test authority, so the chain
    // leads to an unknown root. Each call has its own service, store, client and runtime, so calls
    // do not affect each other.
    ApiResult<Payload> create_against(const std::vector<std::string>& names, bool trust_ca) {
        ServiceOptions options;
        options.tls = ca.issue(names);
        LocalService service(options);
        auto session = service.create_session();
        auto store = std::make_shared<tokens::MemoryTokenStore>(tokens::Tokens{session.access_token,
                                                                               session.refresh_token});
        http::ClientOptions client_options;
        // Adds the test authority's certificate to this client only; the machine's own trust
        // settings are not touched.
        if (trust_ca) client_options.extra_ca_pem = ca.certificate_pem();
        auto client = http::Client::create(client_options);
        EXPECT_TRUE(client);
        runtime::Runtime rt;
        auto api = std::make_shared<ApiClient>(service.base_url(), store, *client);
        auto result = rt.block_on(api->send_json(http::Method::Post, "/recordings", create_body(kFirstId)));
        api.reset();
        // `client` is declared before the runtime, so without this reset its handle would be
        // released only after the runtime was destroyed. The api goes first because it was given
        // the same client.
        client->reset();
        return result;
    }

    // Issues the service's certificate and also supplies the root to trust, so both sides of a
    // test agree on one authority.
    local_service::TestCertificateAuthority ca;
};

TEST_F(SecureServiceClient, AcceptsACertificateForTheHostFromATrustedAuthority) {
    // The name is the host as written in the service's address, here an IP address.
    auto created = create_against({"127.0.0.1"}, true);
    EXPECT_TRUE(created) << created.error().text();
}

TEST_F(SecureServiceClient, RefusesACertificateForAnotherHostOrFromAnUnknownAuthority) {
    for (const auto& [names, trusted] : {std::pair{std::vector<std::string>{"wrong.example"}, true},
                                         std::pair{std::vector<std::string>{"localhost"}, true},
                                         std::pair{std::vector<std::string>{"127.0.0.1"}, false}}) {
        auto created = create_against(names, trusted);
        ASSERT_FALSE(created) << names.front();
        // The handshake fails before any HTTP answer exists, so there is no status to report and
        // the error counts as a network error.
        EXPECT_TRUE(created.error().is_network()) << created.error().text();
    }
}

}  // namespace
}  // namespace tandrel::auth::api
