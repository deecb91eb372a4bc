#pragma once

// The one client of the service's HTTP interface, shared by every task that talks to the service.
//
//   auto api = std::make_shared<ApiClient>(API_BASE_URL, token_store);
//   ApiResult<Payload> data = co_await api->send_json(http::Method::Post, "/recordings", body);
//   ApiResult<Payload> ack  = co_await api->send_bytes(http::Method::Post, part_url, bytes, 120s);
//
// Authorized requests carry the stored access token as a bearer token. A 401 answer leads to one refresh
// of the session (single-flight: concurrent 401s make one POST "/auth/refresh"; the others reuse its
// tokens) and one repetition of the request. Tokens are read from the store on every request, never
// cached, and never written to a diagnostic.
//
// Requests without a time limit of their own still end as a network error when no byte moves for the
// HTTP client's idle limit (120 s), so a dead peer cannot hold the refresh gate, a pass or a claim forever.

#include "auth/api_error.hpp"
#include "auth/envelope.hpp"
#include "auth/tokens.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::auth::api {

// The longest answer body read from the service's interface. Its answers are JSON envelopes around small
// records (ids, tokens, an address, a status) of a few hundred bytes; this leaves room for whatever members
// and error texts the service adds, and a longer answer, a faulty service's, is refused while it comes in
// rather than held.
inline constexpr std::size_t kMaxAnswer = std::size_t{4} << 20;

// Sends one request; the answer whatever its status, or ApiError::Network with the transport's text. A
// request that http::check_request refuses sends nothing and is an HTTP 400 error with the refusal's text.
// The answer's body may be at most kMaxAnswer long; a longer one is a network error.
boost::asio::awaitable<ApiResult<http::Response>> send(http::Client& client, http::Request request);

class ApiClient {
public:
    // Strips every trailing "/" from the base address; builds an HTTP client with default settings.
    ApiClient(std::string_view base_url, std::shared_ptr<tokens::TokenStore> store);
    // The same over a given HTTP client (tests pass one that trusts their CA).
    ApiClient(std::string_view base_url, std::shared_ptr<tokens::TokenStore> store,
              std::shared_ptr<http::Client> http);

    const std::string& base_url() const { return base_url_; }
    // For the requests that do not go through the authorized path (sign-in poll, recording token).
    http::Client& http() const { return *http_; }
    const std::shared_ptr<http::Client>& shared_http() const { return http_; }
    tokens::TokenStore& token_store() const { return *store_; }

    // Authorized request to base address + path; a present body goes as JSON (keys in the value's order,
    // compact), an absent one sends no body. No time limit of its own.
    boost::asio::awaitable<ApiResult<Payload>> send_json(http::Method method, std::string_view path,
                                                         std::optional<nlohmann::ordered_json> body) const;

    // Authorized request with an "application/octet-stream" body to a full address, which must pass
    // ensure_secure first (a refusal sends nothing). The bytes are shared, not copied, by the repetition
    // after a refresh.
    boost::asio::awaitable<ApiResult<Payload>> send_bytes(http::Method method, std::string url, http::Body bytes,
                                                          runtime::Duration time_limit) const;

    // Builds a request for an access token.
    using RequestBuilder = std::function<http::Request(std::string_view access_token)>;

    // The common step: load the session (none: SignedOut, nothing sent), send with its access token, and on
    // 401 refresh once and send once more, returning that answer whatever its status.
    boost::asio::awaitable<ApiResult<http::Response>> authorized(RequestBuilder build) const;

    // The tokens to repeat a request with after `rejected_access_token` was answered 401: the stored ones
    // when another caller refreshed meanwhile, else those of a new refresh.
    boost::asio::awaitable<ApiResult<tokens::Tokens>> refreshed_after(std::string rejected_access_token) const;

    // The refresh request itself; only while the refresh gate is held. 401 clears the stored session.
    boost::asio::awaitable<ApiResult<tokens::Tokens>> refresh_locked(const tokens::Tokens& stored) const;

    // Stores refreshed tokens; a failure is "network error: could not store the session: {causes}".
    ApiResult<void> save_tokens(const tokens::Tokens& tokens) const;

private:
    std::string base_url_;
    std::shared_ptr<http::Client> http_;
    std::shared_ptr<tokens::TokenStore> store_;
    std::shared_ptr<runtime::AsyncMutex> refresh_gate_;
};

// Removes every trailing "/".
std::string strip_trailing_slashes(std::string_view address);

}  // namespace tandrel::auth::api
