/*
 * Runs an HTTP Client against a RawServer on the loopback address and compares what the caller
 * gets with the requests, connections and bytes the server recorded. A test queues the server's
 * next answers and then sends through fetch, which blocks until the exchange has ended, or spawns
 * the send when it has to act meanwhile. With nothing queued the server answers 200 with the body
 * ok, which the follow-up requests rely on. The server's connection count and the client's idle
 * count together show whether a connection was pooled, dropped or replaced.
 */
#include "http/client.hpp"

#include "raw_server.hpp"
#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace tandrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tandrel::http::testing::RawServer;

// Blocks the test's thread until the exchange has ended. A failed exchange comes back as the error
// in the result, so callers test the result before they read the response.
Result<Response> fetch(runtime::Runtime& rt, Client& client, Request request) {
    return rt.block_on(client.send(std::move(request)));
}

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

Request with(Method method, std::string url, std::vector<Header> headers = {}, Body body = nullptr) {
    Request request;
    request.method = method;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

// With the system roots off, the given authority is the only one the client accepts, so the
// outcome does not depend on the certificates installed on the machine.
ClientOptions trusting(const std::string& ca_pem) {
    ClientOptions options;
    options.system_roots = false;
    options.extra_ca_pem = ca_pem;
    return options;
}

// The raw text goes out byte for byte, while the body is what must be left once the framing is
// removed: chunks of 5 and 6 bytes give the 11 bytes of "hello world".
struct AnswerCase {
    const char* name;
    std::string raw;
    std::uint16_t status;
    std::string body;
};

TEST(HttpClient, returns_every_answer_as_the_peer_sent_it) {
    const std::vector<AnswerCase> cases = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Trace: abc\r\n\r\nhello", 200, "hello"},
        {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", 404, "{}"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
         "hello world"},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 200, "until the end"},
        {"redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, ""},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"interim answers before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nETag: \"e1\"\r\n\r\npart",
         200, "part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runtime, server and client for each case, so that no pooled connection or queued
        // answer carries over and the request count below starts at zero.
        runtime::Runtime rt;
        RawServer server;
        Client client;
        server.answer(c.raw);
        auto answer = fetch(rt, client, get(server.url("/first")));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        ASSERT_EQ(server.requests().size(), 1u);  // a redirect brings no second request
        EXPECT_EQ(server.requests()[0].target, "/first");
        // The answer spells the name X-Trace and the lookup asks for x-trace, so this also shows
        // that header names are matched without regard to case.
        if (c.raw.find("X-Trace") != std::string::npos) {
            EXPECT_EQ(answer->header("x-trace").value_or(""), "abc");
        }
    }
}

TEST(HttpClient, sends_the_request_as_built) {
    runtime::Runtime rt;
    RawServer server;
    Client client;
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once: 2 control bytes and the 10 of "part bytes" make the 12 expected as the content
    // length.
    auto body = make_body(std::string("\0\x01part bytes", 12));
    auto posted = fetch(rt, client,
                        with(Method::Post, server.url("/api/recordings/m1/upload-chunk?partNumber=3"),
                             {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer t"}}, body));
    ASSERT_TRUE(posted) << posted.error().message;
    auto patched = fetch(rt, client, with(Method::Patch, server.url("/hb")));
    ASSERT_TRUE(patched) << patched.error().message;
    auto fetched = fetch(rt, client, get(server.url("/page")));
    ASSERT_TRUE(fetched);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/recordings/m1/upload-chunk?partNumber=3");
    EXPECT_EQ(seen[0].header("host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(seen[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
    EXPECT_EQ(seen[0].header("content-length"), "12");
    EXPECT_EQ(seen[0].body, *body);
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[1].header("content-length"), "0");  // a bodiless PATCH still says so
    // SeenRequest::header answers an empty string for a header that was not sent, so this says
    // that a GET without a body carries no Content-Length.
    EXPECT_EQ(seen[2].header("content-length"), "");
}

TEST(HttpClient, reuses_keep_alive_connections_and_drops_closed_ones) {
    runtime::Runtime rt;
    RawServer server;
    Client client;
    // The requests run one after another, each finding the connection the one before gave back;
    // three exchanges therefore need one connection and leave one idle.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(rt, client, get(server.url())));
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(client.idle_connections(), 1u);

    // The peer closes its idle connections: the next request must not fail on the dead one.
    server.drop_connections();
    // Waiting for drop_connections to return matters here: the server's sockets are shut down
    // before this request picks a connection, so the pooled one is already dead when it is
    // considered.
    auto after_drop = fetch(rt, client, get(server.url()));
    ASSERT_TRUE(after_drop) << after_drop.error().message;
    EXPECT_EQ(server.connections(), 2u);

    // The answer announces the close itself, so the client must not put this connection back into
    // the pool even though the exchange succeeded.
    server.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(fetch(rt, client, get(server.url())));
    EXPECT_EQ(client.idle_connections(), 0u);
}

TEST(HttpClient, a_runtime_that_ends_takes_its_idle_connections_and_the_client_serves_the_next_one) {
    // The server and the client are declared outside the inner block so that both outlive the
    // first runtime; only the runtime ends there, and the idle count after it shows what its end
    // did to the pool.
    RawServer server;
    Client client;
    {
        runtime::Runtime first;
        ASSERT_TRUE(fetch(first, client, get(server.url())));
        EXPECT_EQ(client.idle_connections(), 1u);
    }
    // The connection was made on the runtime that has gone; keeping it would leave a socket whose services
    // are freed, closed later by the client (a use after free).
    EXPECT_EQ(client.idle_connections(), 0u);
    runtime::Runtime second;
    ASSERT_TRUE(fetch(second, client, get(server.url())));
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(client.idle_connections(), 1u);
}

// The piece, `times` over (doubling, so that megabytes of tiny pieces are made at once).
std::string repeated(std::string_view piece, std::size_t times) {
    if (times == 0) return {};
    std::string text{piece};
    text.reserve(piece.size() * times);
    for (std::size_t have = 1; have < times; have *= 2) {
        text.append(text, 0, std::min(have, times - have) * piece.size());
    }
    return text;
}

// Every byte of an answer is bounded by its request, not only the body's: the chunk lines, their extensions
// and the trailer are framing, which is held in the connection's buffer while it comes. An answer past a
// bound is refused as soon as it passes it, having moved far less than the peer sent, and its connection
// carries no other request.
TEST(HttpClient, an_answer_past_the_request_limit_is_an_error_however_it_is_framed) {
    const std::string ten(10, 'x');
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Far more than any bound of the client, and than the loopback connection's buffers hold.
    constexpr std::size_t kFlood = std::size_t{16} << 20;
    constexpr std::size_t kMoved = std::size_t{2} << 20;  // the most the peer may get out before the refusal
    // The failure is a part of the expected message, and the body is compared only for cases
    // without one. The limit counts body bytes, so an accepted answer may be longer on the wire
    // than its limit.
    struct Case {
        const char* name;
        std::string raw;
        std::size_t body_limit;
        const char* failure;  // nullptr: accepted with the body
        std::string body;
    };
    const char* const too_long = "the answer is longer than 10 bytes";
    // The short cases sit on either side of the limit: 11 bytes, sized, as chunks of 6 and 5, or
    // up to the close, are refused, and 10 are taken. Chunk sizes are hexadecimal, so "a"
    // announces 10 bytes and "10" announces 16. The divisors 25 and 6 are the lengths of the
    // repeated pieces, which brings each flood to about 16 MiB. The many tiny chunks carry about
    // 2.8 million body bytes, below their limit of 8 MiB, so only the framing can get them
    // refused.
    const std::vector<Case> cases = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + ten + "x", 10, too_long, ""},
        {"chunked", chunked + "6\r\nxxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n", 10, too_long, ""},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + ten + "x", 10, too_long, ""},
        {"sized at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, 10, nullptr, ten},
        {"chunked at the limit", chunked + "a\r\n" + ten + "\r\n0\r\n\r\n", 10, nullptr, ten},
        {"one byte a chunk, an extension and a trailer at the limit",
         chunked + repeated("1;n=v\r\nx\r\n", 10) + "0\r\nX-Checksum: abc\r\n\r\n", 10, nullptr, ten},
        {"small chunks with extensions",
         chunked + repeated("10;part=1\r\n" + std::string(16, 'y') + "\r\n", 8192) + "0\r\n\r\n", 1 << 20,
         nullptr, std::string(std::size_t{16} * 8192, 'y')},
        {"long trailer", chunked + "a\r\n" + ten + "\r\n0\r\n" + repeated("X-Pad: 0123456789abcdef\r\n", kFlood / 25) +
                             "\r\n",
         10, "chunk line or trailer", ""},
        {"long chunk extension", chunked + "a;n=" + std::string(kFlood, 'e') + "\r\n" + ten + "\r\n0\r\n\r\n", 10,
         "chunk line or trailer", ""},
        {"long chunk size", chunked + std::string(kFlood, '0') + "a\r\n" + ten + "\r\n0\r\n\r\n", 10,
         "chunk line or trailer", ""},
        {"endless interim answers",
         repeated("HTTP/1.1 100 Continue\r\n\r\n", kFlood / 25) + "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" +
             ten,
         10, "bytes of framing", ""},
        {"many tiny chunks", chunked + repeated("1\r\nx\r\n", kFlood / 6) + "0\r\n\r\n", 8 << 20, "bytes of framing",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        RawServer server;
        Client client;
        server.answer(c.raw);
        Request request = get(server.url());
        request.body_limit = c.body_limit;
        auto answer = fetch(rt, client, request);
        // Accepted cases end here; what follows concerns the connection of a refused answer.
        if (!c.failure) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answer->body, c.body);
            continue;
        }
        if (answer) {
            ADD_FAILURE() << "taken with " << answer->body.size() << " bytes of body";
            continue;
        }
        EXPECT_THAT(answer.error().message, HasSubstr("could not read the answer from 127.0.0.1"));
        EXPECT_THAT(answer.error().message, HasSubstr(c.failure));
        EXPECT_EQ(client.idle_connections(), 0u);  // the rest of that answer never reaches another request
        // The server notes the size only when its write has ended, with success or by the client's
        // close, which can be after the client has its error; hence the wait before the first
        // entry is read.
        ASSERT_TRUE(runtime::wait_until([&] { return server.sent().size() == 1; }));
        // For a short answer the bound is its whole length. For a flood of about 16 MiB it is 2
        // MiB, which holds only if the client stops reading early instead of draining the rest.
        EXPECT_LE(server.sent()[0], std::min(c.raw.size(), kMoved));
        // Nothing is queued any more, so this gets the default answer, and the second connection
        // proves that the refused one was not taken up again.
        auto next = fetch(rt, client, get(server.url()));
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->body, "ok");
        EXPECT_EQ(server.connections(), 2u);
    }
}

// Port 0 lets the system choose a free port. Its number is read while the acceptor is open, and
// once the function has returned nothing listens there, so a connection to it is refused.
std::uint16_t closed_port() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor{ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST(HttpClient, reports_a_failed_exchange_as_an_error) {
    struct Case {
        const char* name;
        // Each case sets up the server as it needs and names the address, so that cases which
        // never reach the server fit the same table as those which script its behaviour.
        std::function<std::string(RawServer&)> prepare;  // answers the address to ask
        const char* message;
    };
    const std::vector<Case> cases = {
        {"connection refused", [](RawServer&) { return fmt::format("http://127.0.0.1:{}/", closed_port()); },
         "could not connect to 127.0.0.1"},
        {"closed without answer",
         [](RawServer& s) {
             s.close_without_answer();
             return s.url();
         },
         "could not read the answer"},
        {"body cut short",
         [](RawServer& s) {
             // Ten bytes are announced and three sent before the close, so the end of the
             // connection must count as a truncated answer and not as the end of the body.
             s.answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
             return s.url();
         },
         "closed before the answer was complete"},
        {"not an address", [](RawServer&) { return std::string("not an address"); }, "invalid address"},
        {"other scheme", [](RawServer&) { return std::string("ftp://127.0.0.1/x"); }, "unsupported address scheme ftp"},
        {"no host", [](RawServer&) { return std::string("https:///x"); }, "address without host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        RawServer server;
        Client client;
        auto answer = fetch(rt, client, get(c.prepare(server)));
        // An exchange that fails is reported through the result; the message must name the stage
        // that failed, which is what tells these cases apart.
        ASSERT_FALSE(answer);
        EXPECT_THAT(answer.error().message, HasSubstr(c.message));
    }
}

// A server that refuses a request once it has read the header (a token it no longer accepts, a part too large)
// answers and closes while the body is still going out; the client's write then breaks, and the answer must
// still be the request's.
TEST(HttpClient, an_answer_sent_before_the_body_was_written_is_the_answer) {
    local_service::TestCertificateAuthority ca;
    struct Case {
        const char* name;
        bool tls;
        std::uint16_t status;
    };
    const std::vector<Case> cases = {
        {"refused token", false, 401},
        {"too large", false, 413},
        {"refused token over TLS", true, 401},
    };
    // Far more than the loopback connection buffers can take while the server reads nothing.
    const auto body = make_body(std::string(std::size_t{32} << 20, 'p'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        // The server gets a certificate only in the TLS case, which also turns its address into
        // https. The client trusts the authority in every case, which changes nothing for plain
        // connections.
        RawServer server(c.tls ? std::optional(ca.issue({"127.0.0.1"})) : std::nullopt);
        Client client(trusting(ca.certificate_pem()));
        // The close is announced in the header and also happens right after the answer, with the
        // request's body still unread on the server's side.
        server.answer_early(fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused",
                                        c.status));
        auto answer = fetch(rt, client, with(Method::Put, server.url("/part"), {}, body));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, "refused");
        EXPECT_EQ(client.idle_connections(), 0u);

        // The broken connection is not reused: the next request gets a new one.
        auto next = fetch(rt, client, get(server.url()));
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(server.connections(), 2u);
    }
}

// One server serves all cases and must end with no connection at all, which shows that the header
// check comes before connecting and not merely before writing.
TEST(HttpClient, refuses_header_values_that_would_break_the_header_block_and_sends_nothing) {
    struct Case {
        const char* name;
        Header header;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"line feed", {"Authorization", "Bearer abc\nX-Injected: 1"}, "the header Authorization"},
        {"carriage return", {"Authorization", "Bearer abc\r"}, "holds a control character"},
        {"nul", {"X-Meeting-Id", std::string("m\0x", 3)}, "the header X-Meeting-Id"},
        {"escape", {"X-Meeting-Id", "m\x1b"}, "holds a control character"},
        {"name with a colon", {"X-A: b", "c"}, "invalid header name"},
    };
    runtime::Runtime rt;
    RawServer server;
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = get(server.url());
        request.headers.push_back(c.header);
        // The check is made directly and again through send, so a request built by hand cannot get
        // round it by skipping the first.
        EXPECT_FALSE(check_request(request));
        auto answer = fetch(rt, client, request);
        ASSERT_FALSE(answer);
        EXPECT_THAT(answer.error().message, HasSubstr(c.message));
        // The first two values contain abc, so an error message that repeated them would be caught
        // here; such values can hold a bearer token.
        EXPECT_EQ(answer.error().message.find("abc"), std::string::npos) << "the value is never quoted";
    }
    EXPECT_EQ(server.connections(), 0u);
    auto fine = get(server.url());
    // A tab is a control character too, but header values may contain it, so the check has to let
    // it through.
    fine.headers.push_back({"Authorization", "Bearer a\tb"});
    EXPECT_TRUE(check_request(fine));
}

// Time moves only when the test advances the clock, so a limit of 120 s is checked without waiting
// for it. Each case stops one second short, where the exchange must still be running, and then
// takes the last second, where it must end.
TEST(HttpClient, ends_a_silent_exchange_at_its_limit_on_virtual_time) {
    struct Case {
        const char* name;
        std::optional<runtime::Duration> idle;
        std::optional<runtime::Duration> total;
        runtime::Duration fires_at;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"default idle limit", std::nullopt, std::nullopt, 120s, "no bytes moved for 120 s"},
        {"own idle limit", 5s, std::nullopt, 5s, "no bytes moved for 5 s"},
        {"time limit first", std::nullopt, 30s, 30s, "the time limit of 30 s was reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime is built on this clock, so the client's limits are timers on it, and the
        // count of pending timers at the end covers them.
        auto clock = runtime::VirtualClock::create();
        runtime::Runtime rt(clock);
        RawServer server;
        Client client;
        server.hang();
        auto request = get(server.url());
        request.idle_limit = c.idle;
        request.time_limit = c.total;
        auto handle = rt.spawn(client.send(request));
        // The server records a request before it starts to hang, so this returns although no
        // answer will come.
        ASSERT_TRUE(server.wait_for_requests(1));
        // The silence is counted from the end of the client's write, which may land after the server read.
        ASSERT_TRUE(runtime::wait_until([&] { return client.requests_written() == 1; }));

        clock->advance(c.fires_at - 1s);
        EXPECT_FALSE(handle.is_finished());
        clock->advance(1s);
        // Advancing the clock makes the timer due, but the task still has to run on the runtime's
        // own threads, so its end is awaited in real time.
        ASSERT_TRUE(runtime::wait_until([&] { return handle.is_finished(); }));
        auto outcome = rt.block_on(handle.join());
        // There are two results, one inside the other: the outer says that the task itself ran to
        // its end, the inner is that of the exchange, which must have failed.
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_THAT(outcome->error().message, HasSubstr(c.message));
        // The limit that did not fire must be cancelled as well: in the last case the idle limit
        // of 120 s would otherwise still be waiting after the time limit ended the exchange at 30
        // s.
        EXPECT_EQ(clock->pending_timers(), 0u);
    }
}

// The client trusts one authority throughout; the certificates vary in who signed them and in the
// names they carry. An address and a host name are matched against the certificate separately,
// hence a mismatch case for each.
TEST(HttpClient, verifies_the_peer_certificate_and_its_name) {
    local_service::TestCertificateAuthority ca;
    local_service::TestCertificateAuthority stranger;
    struct Case {
        const char* name;
        std::vector<std::string> cert_names;
        bool signed_by_stranger;
        const char* host;
        const char* failure;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"address named", {"127.0.0.1"}, false, "127.0.0.1", nullptr},
        {"host named", {"localhost"}, false, "localhost", nullptr},
        {"other host", {"wrong.example"}, false, "127.0.0.1", "IP address mismatch"},
        {"other name", {"wrong.example"}, false, "localhost", "hostname mismatch"},
        {"unknown authority", {"127.0.0.1"}, true, "127.0.0.1", "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        RawServer server((c.signed_by_stranger ? stranger : ca).issue(c.cert_names));
        Client client(trusting(ca.certificate_pem()));
        auto answer = fetch(rt, client, get(server.url("/", c.host)));
        if (!c.failure) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answer->body, "ok");
        } else {
            ASSERT_FALSE(answer);
            EXPECT_THAT(answer.error().message, HasSubstr("TLS handshake"));
            EXPECT_THAT(answer.error().message, HasSubstr(c.failure));
            // The handshake failed before any HTTP was written, so an unverified peer must not
            // have seen the request.
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(HttpClient, refuses_an_unreadable_extra_authority) {
    ClientOptions options;
    options.extra_ca_pem = "not a certificate";
    // Client::create hands back the failure as a result, which lets the test read the message.
    auto made = Client::create(options);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().message, HasSubstr("extra certificate authority"));
}

// Parameters, unlike a lambda's captures, live in the coroutine's frame.
boost::asio::awaitable<void> send_and_keep(Client& client, Request request, std::mutex& mutex,
                                           std::vector<Result<Response>>& answers) {
    auto answer = co_await client.send(std::move(request));
    std::lock_guard lock(mutex);
    answers.push_back(std::move(answer));
}

// Sends its requests strictly one after another, so each task has at most one exchange under way
// and the number of tasks bounds how many run at once. The lock lasts for one append and is
// released before the next await.
boost::asio::awaitable<void> send_all_and_keep(Client& client, std::vector<Request> requests, std::mutex& mutex,
                                               std::vector<Result<Response>>& answers) {
    for (auto& request : requests) {
        auto answer = co_await client.send(std::move(request));
        std::lock_guard lock(mutex);
        answers.push_back(std::move(answer));
    }
}

// Many requests whose time limit is about as long as the exchange itself: limits fall due while answers
// complete. A limit that falls due after its exchange has given its connection back must close nothing,
// or another request on that pooled connection fails (or, once freed, the close touches freed memory).
TEST(HttpClient, a_limit_falling_due_as_the_answer_completes_touches_no_other_exchange) {
    runtime::RuntimeOptions runtime_options;
    runtime_options.workers = 4;
    runtime::Runtime rt(runtime::real_clock(), runtime_options);
    RawServer server;
    ClientOptions options;
    // Fewer idle places than the 8 tasks below, so that connections are both shared between tasks
    // and discarded while limits fall due.
    options.max_idle_per_origin = 2;
    Client client(options);

    // The length of one exchange on this machine now.
    std::vector<runtime::Duration> took;
    for (int i = 0; i < 15; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE(fetch(rt, client, get(server.url())));
        took.push_back(std::chrono::steady_clock::now() - begun);
    }
    std::sort(took.begin(), took.end());
    // The middle of the 15 sorted times, the eighth, is hardly moved by the first exchange, which
    // also has to connect, or by a single slow one.
    const runtime::Duration typical = took[took.size() / 2];

    constexpr int kTasks = 8;
    constexpr int kEach = 40;
    std::mutex mutex;
    std::vector<Result<Response>> answers;
    for (int t = 0; t < kTasks; ++t) {
        std::vector<Request> requests;
        for (int i = 0; i < kEach; ++i) {
            auto request = get(server.url(fmt::format("/t{}/{}", t, i)));
            // From half to twice the typical length, so that some limits fall due at the very end.
            request.time_limit = typical / 2 + typical * ((t * kEach + i) % 7) / 4;
            requests.push_back(std::move(request));
        }
        rt.spawn_detached(send_all_and_keep(client, std::move(requests), mutex, answers));
    }
    // All 320 exchanges must report, whether answered or timed out; one that never ended would
    // show here as a failed wait.
    ASSERT_TRUE(runtime::wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return answers.size() == kTasks * kEach;
        },
        std::chrono::seconds(60)));
    std::size_t timed_out = 0;
    // Every task has stored its last answer by now, so the list is read without the lock.
    for (auto& answer : answers) {
        if (answer) {
            EXPECT_EQ(answer->body, "ok");
            continue;
        }
        ++timed_out;
        EXPECT_THAT(answer.error().message, HasSubstr("timed out")) << "only its own limit may end a request";
    }
    // The pool still serves: no connection in it was closed under it.
    for (int i = 0; i < 4; ++i) {
        auto after = fetch(rt, client, get(server.url("/after")));
        ASSERT_TRUE(after) << after.error().message;
    }
    // How many limits fell due depends on the speed of the machine, so the number is recorded with
    // the test's results and not asserted.
    RecordProperty("timed_out", static_cast<int>(timed_out));
}

TEST(HttpClient, serves_concurrent_requests_from_many_tasks) {
    runtime::RuntimeOptions runtime_options;
    runtime_options.workers = 4;
    runtime::Runtime rt(runtime::real_clock(), runtime_options);
    RawServer server;
    ClientOptions options;
    options.max_idle_per_origin = 3;
    Client client(options);
    std::mutex mutex;
    std::vector<Result<Response>> answers;
    for (int i = 0; i < 24; ++i) {
        rt.spawn_detached(send_and_keep(client, get(server.url(fmt::format("/n{}", i))), mutex, answers));
    }
    // The tasks are detached and leave no handle to join, so their end is known only from the
    // number of answers, read under the lock they write with.
    ASSERT_TRUE(runtime::wait_until([&] {
        std::lock_guard lock(mutex);
        return answers.size() == 24;
    }));
    for (auto& answer : answers) {
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->body, "ok");
    }
    // Exactly one request for each send: none was lost, and none was sent twice on a second
    // connection.
    EXPECT_EQ(server.requests().size(), 24u);
    // Up to 24 connections may have been open at once, but no more than the configured 3 may stay
    // in the pool.
    EXPECT_LE(client.idle_connections(), 3u);
}

}  // namespace
}  // namespace tandrel::http
