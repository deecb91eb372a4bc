/*
 * Sends requests with the stored session's access token and renews the session when an answer is
 * 401. The JSON and byte senders each pass a builder to the shared authorized step, which calls it
 * with the token to use and, for a repetition, again with the newer one; the answer is then
 * unwrapped from its envelope. Renewal runs under the refresh gate, where the store is read again
 * and only a caller that still finds the rejected token posts a refresh. The builders capture the
 * sender's locals by reference, which holds because the sender stays suspended until the
 * authorized step ends.
 */
#include "auth/api_client.hpp"

#include "auth/ensure_secure.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tandrel::auth::api {

namespace {

constexpr std::uint16_t kUnauthorized = 401;

http::Request bearer_request(http::Method method, std::string url, std::string_view access_token) {
    http::Request request;
    request.method = method;
    request.url = std::move(url);
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", access_token)});
    return request;
}

}  // namespace

// Paths are appended to the base address unchanged, so a base ending in "/api//" must become
// "/api" for "/recordings" to join with one slash.
std::string strip_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

boost::asio::awaitable<ApiResult<http::Response>> send(http::Client& client, http::Request request) {
    // A request that cannot be sent (an address the client cannot use, a token that would break the header
    // block) is refused here like one that fails ensure_secure: it is no network failure, and repeating it
    // could never help.
    if (auto checked = http::check_request(request); !checked) {
        co_return ApiError::http(kBadRequest, std::nullopt, std::move(checked).error().message);
    }
    // Replaces whatever limit the request came with, so the bound is the same for the refresh and
    // the authorized requests.
    request.body_limit = kMaxAnswer;
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return ApiError::network(answer.error().message);
    co_return std::move(*answer);
}

ApiClient::ApiClient(std::string_view base_url, std::shared_ptr<tokens::TokenStore> store)
    : ApiClient(base_url, std::move(store), std::make_shared<http::Client>()) {}

ApiClient::ApiClient(std::string_view base_url, std::shared_ptr<tokens::TokenStore> store,
                     std::shared_ptr<http::Client> http)
    : base_url_(strip_trailing_slashes(base_url)),
      http_(std::move(http)),
      store_(std::move(store)),
      refresh_gate_(std::make_shared<runtime::AsyncMutex>()) {}

boost::asio::awaitable<ApiResult<Payload>> ApiClient::send_json(http::Method method, std::string_view path,
                                                                std::optional<nlohmann::ordered_json> body) const {
    http::Body bytes;
    if (body) {
        try {
            // dump throws when a string is not valid UTF-8. The text is made before the session is
            // loaded, and once, so a repetition sends the same bytes.
            bytes = http::make_body(body->dump());
        } catch (const nlohmann::json::exception&) {
            // Refused here like an address that fails ensure_secure: repeating it could never help.
            co_return ApiError::http(kBadRequest, std::nullopt, "the request body is not valid UTF-8 text");
        }
    }
    std::string url = base_url_ + std::string(path);
    // The builder runs a second time after a refresh, so it must copy url and bytes and never move
    // them out; otherwise the repetition would differ from the first request.
    auto response = co_await authorized([&](std::string_view access_token) {
        http::Request request = bearer_request(method, url, access_token);
        if (bytes) {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = bytes;
        }
        return request;
    });
    if (!response) co_return std::move(response).error();
    co_return unwrap_envelope<Payload>(*response);
}

boost::asio::awaitable<ApiResult<Payload>> ApiClient::send_bytes(http::Method method, std::string url,
                                                                 http::Body bytes,
                                                                 runtime::Duration time_limit) const {
    // This address comes from the caller and not from base_url_, and the bearer token would go
    // with it, so the test stands before the session is even loaded.
    if (auto secure = ensure_secure(url); !secure) co_return std::move(secure).error();
    auto response = co_await authorized([&](std::string_view access_token) {
        http::Request request = bearer_request(method, url, access_token);
        request.headers.push_back({"Content-Type", "application/octet-stream"});
        request.body = bytes;
        // Set on each request built and not shared between them: with 120 s, the first request and
        // the repetition each carry 120 s.
        request.time_limit = time_limit;
        return request;
    });
    if (!response) co_return std::move(response).error();
    co_return unwrap_envelope<Payload>(*response);
}

boost::asio::awaitable<ApiResult<http::Response>> ApiClient::authorized(RequestBuilder build) const {
    std::optional<tokens::Tokens> stored = store_->load();
    if (!stored) co_return ApiError::signed_out();
    std::string access_token = std::move(stored->access_token);
    // From here on only the access token is kept; the refresh token does not stay in this
    // coroutine while the request is under way.
    stored.reset();

    auto first = co_await send(*http_, build(access_token));
    // A transport failure is returned without a refresh, and has to be tested first because it has
    // no status to read.
    if (!first || first->status != kUnauthorized) co_return first;

    // The refused token goes along, as it is what tells a session already renewed by another
    // caller from one that still needs it.
    auto fresh = co_await refreshed_after(std::move(access_token));
    if (!fresh) co_return std::move(fresh).error();
    co_return co_await send(*http_, build(fresh->access_token));
}

boost::asio::awaitable<ApiResult<tokens::Tokens>> ApiClient::refreshed_after(std::string rejected_access_token) const {
    // The guard gives the gate back on every way out, cancellation included.
    runtime::AsyncMutexGuard gate = co_await refresh_gate_->lock();
    // Read again under the gate, because the session may have changed during the wait. If two
    // callers had token A refused, the first refreshes and stores B; the second then finds B here,
    // sees that it differs from A and uses it without a request of its own. If the session was
    // cleared instead, the second ends signed out.
    std::optional<tokens::Tokens> stored = store_->load();
    if (!stored) co_return ApiError::signed_out();
    // Another caller refreshed while this one waited: its tokens serve.
    if (stored->access_token != rejected_access_token) co_return std::move(*stored);
    // Awaited here so that the guard lives until the refresh is finished: the new tokens are
    // stored before the next waiter reads the store.
    co_return co_await refresh_locked(*stored);
}

boost::asio::awaitable<ApiResult<tokens::Tokens>> ApiClient::refresh_locked(const tokens::Tokens& stored) const {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["refreshToken"] = stored.refresh_token;
    http::Request request;
    request.method = http::Method::Post;
    request.url = base_url_ + "/auth/refresh";
    request.headers.push_back({"Content-Type", "application/json"});
    try {
        request.body = http::make_body(body.dump());
    } catch (const nlohmann::json::exception&) {
        co_return ApiError::http(kBadRequest, std::nullopt, "the stored refresh token is not valid UTF-8 text");
    }

    // Goes straight to send, since the authorized step would attach the access token just refused
    // and, on a 401, ask for the gate this caller already holds.
    auto response = co_await send(*http_, std::move(request));
    if (!response) co_return std::move(response).error();
    if (response->status == kUnauthorized) {
        // A failed clear is only noted: the refresh token was refused, so the caller is signed out
        // either way.
        if (auto cleared = store_->clear(); !cleared) {
            diagnostics::write("could not clear the session: {}", cleared.error().message);
        }
        co_return ApiError::signed_out();
    }
    // Another failure, such as a 500, becomes an error here and leaves the stored session
    // untouched, so a later request can try the refresh again.
    auto fresh = unwrap_envelope<tokens::Tokens>(*response);
    if (!fresh) co_return fresh;
    // The tokens are handed out only once they are stored; if that fails, the caller gets the
    // error and its request is not repeated.
    if (auto saved = save_tokens(*fresh); !saved) co_return std::move(saved).error();
    co_return fresh;
}

ApiResult<void> ApiClient::save_tokens(const tokens::Tokens& tokens) const {
    if (auto saved = store_->save(tokens); !saved) {
        return ApiError::network("could not store the session: " + saved.error().message);
    }
    return {};
}

}  // namespace tandrel::auth::api
