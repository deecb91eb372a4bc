#pragma once

// A loopback HTTP/1.1 server for the client's tests that answers each request with the next scripted step:
// raw answer bytes (sent exactly as given), silence, or a closed connection. It notes every request and every
// accepted connection, and can serve TLS with a given identity.

#include "local_service/local_service.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::http::testing {

struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    std::string header(std::string_view name) const;            // "" when absent; any letter case
};

class RawServer {
public:
    explicit RawServer(std::optional<local_service::TlsIdentity> tls = std::nullopt);
    ~RawServer();

    std::uint16_t port() const;
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    // Steps are taken one per request, in order; with none left, "200 OK" with the body "ok".
    void answer(std::string raw);
    void answer_status(int status, std::string body, std::string extra_headers = "");
    // Answers once the request's header is read, without reading its body, and closes the connection (which
    // resets it under a body still being sent). The request is noted without its body.
    void answer_early(std::string raw);
    void hang();
    void close_without_answer();

    std::vector<SeenRequest> requests() const;
    std::size_t connections() const;
    // How many bytes of each scripted answer went out, in the order their writes ended: all of it, or as
    // many as the peer took before it closed the connection.
    std::vector<std::size_t> sent() const;
    // Real-time wait until this many requests have been read.
    bool wait_for_requests(std::size_t count) const;
    // Closes every connection the server keeps open (a peer that drops idle keep-alive connections).
    void drop_connections();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::http::testing
