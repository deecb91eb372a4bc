/*
 * Fetches live-transcription tokens and reports speech intervals, as coroutines that hand failures
 * back as values. MeetingTokens waits on its watch channel for a meeting id, checks it, sends the
 * request and reduces a failure to a retryable flag. For the report, report_speech takes a
 * finished body, such as report_body makes, and repeats put_report through the upload's retry
 * wrapper.
 */
#include "live_transcript/api.hpp"

#include "upload/meeting_id.hpp"
#include "upload/retry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace tandrel::live_transcript::api {

Result<TokenAnswer> decode_payload(std::type_identity<TokenAnswer>, const auth::api::Payload& payload) {
    auto token = payload.object().required_string("token");
    if (!token) return token.error();
    return TokenAnswer{std::move(*token)};
}

}  // namespace tandrel::live_transcript::api

namespace tandrel::live_transcript::api {

namespace {

using auth::api::ApiError;
using auth::api::ApiResult;

// The report's retries: the upload's wrapper with these values.
constexpr auto kReportFirstDelay = std::chrono::seconds(1);
constexpr auto kReportLongestDelay = std::chrono::seconds(30);
// Five attempts have at most four waits between them: doubling from 1 s gives 1, 2, 4 and 8 s,
// which stays below the 30 s cap.
constexpr std::uint32_t kReportAttempts = 5;

nlohmann::ordered_json spans_json(const std::vector<lines::SpeechSpan>& spans) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& span : spans) out.push_back(nlohmann::ordered_json::array({span.start, span.end}));
    return out;
}

}  // namespace

boost::asio::awaitable<ApiResult<TokenAnswer>> live_transcription_token(const auth::api::ApiClient& api,
                                                                        std::string meeting_id) {
    // The id is not escaped here, so the caller must have checked it, as MeetingTokens::token
    // does.
    const std::string path = fmt::format("/recordings/{}/live-transcription-token", meeting_id);
    auto sending = api.send_json(http::Method::Post, path, std::nullopt);
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::move(answer).error();
    auto decoded = decode_payload(std::type_identity<TokenAnswer>{}, *answer);
    if (!decoded) {
        // The answer's own status is kept: a 200 without a readable token becomes an error with
        // status 200, which is_retryable_token_error lets the caller try again.
        co_return ApiError::http(answer->status(), std::nullopt, "unexpected response shape: " + decoded.error().message);
    }
    co_return std::move(*decoded);
}

bool is_retryable_token_error(const ApiError& error) {
    if (error.is_signed_out()) return false;
    if (error.is_network()) return true;
    // An error without a status counts as 0 and so as retryable, like a 503.
    const auto status = error.status().value_or(0);
    return status != 403 && status != 404 && status != 409;
}

MeetingTokens::MeetingTokens(std::shared_ptr<auth::api::ApiClient> api,
                             runtime::WatchReceiver<std::optional<std::string>> meeting_id)
    : api_(std::move(api)), meeting_id_(std::move(meeting_id)) {}

boost::asio::awaitable<session::TokenResult> MeetingTokens::token() {
    // These copies live in the coroutine's frame, so the waits below use no member. The body
    // starts only when awaited, so the object must still exist at that moment.
    auto api = api_;
    auto meeting_id = meeting_id_;
    std::optional<std::string> id = meeting_id.get_and_update();
    // A change may still carry no id, so the value is read again after each one. An id already on
    // the channel skips the wait.
    while (!id) {
        auto waiting = meeting_id.changed();
        if (!co_await std::move(waiting)) co_return session::TokenError{false};
        id = meeting_id.get_and_update();
    }
    // The id goes into the request's path as it is: one that would change the request is never used.
    if (!upload::is_usable_meeting_id(*id)) co_return session::TokenError{false};
    auto asking = live_transcription_token(*api, std::move(*id));
    auto answer = co_await std::move(asking);
    if (!answer) co_return session::TokenError{is_retryable_token_error(answer.error())};
    co_return std::move(answer->token);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the request.
nlohmann::ordered_json report_body(const std::vector<lines::SpeechSpan>& self,
                                   const std::vector<lines::ParticipantSpeech>& participants) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    auto list = nlohmann::ordered_json::array();
    for (const auto& participant : participants) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["intervals"] = spans_json(participant.spans);
        entry["name"] = participant.name;
        list.push_back(std::move(entry));
    }
    body["participants"] = std::move(list);
    body["self"] = spans_json(self);
    return body;
}

boost::asio::awaitable<ApiResult<void>> put_report(const auth::api::ApiClient& api, std::string meeting_id,
                                                   nlohmann::ordered_json body) {
    const std::string path = fmt::format("/recordings/{}/speech", meeting_id);
    auto sending = api.send_json(http::Method::Put, path, std::move(body));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::move(answer).error();
    co_return ApiResult<void>{};
}

boost::asio::awaitable<ApiResult<void>> report_speech(std::shared_ptr<auth::api::ApiClient> api,
                                                      std::string meeting_id, nlohmann::ordered_json body) {
    // put_report takes the id and body by value, so each attempt gets fresh copies and the
    // originals stay intact for the next. The captured references stay valid because this
    // coroutine's frame lives until the co_await below finishes.
    auto attempt = [&api, &meeting_id, &body] { return put_report(*api, meeting_id, body); };
    auto sending = upload::protocol::with_retries<void>(kReportFirstDelay, kReportLongestDelay, kReportAttempts, attempt);
    co_return co_await std::move(sending);
}

}  // namespace tandrel::live_transcript::api
