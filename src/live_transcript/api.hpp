#pragma once

// The live transcript's two requests to the service's HTTP interface: the single-use token of each
// connection to the speech-to-text service, and the report of who spoke when at the end of a recording.

#include "auth/api_client.hpp"
#include "auth/envelope.hpp"
#include "live_transcript/lines.hpp"
#include "live_transcript/token_source.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

namespace tandrel::live_transcript::api {

// The "data" of the token answer; keys other than "token" are ignored.
struct TokenAnswer {
    std::string token;
};

// POST "/recordings/{id}/live-transcription-token", no body.
boost::asio::awaitable<auth::api::ApiResult<TokenAnswer>> live_transcription_token(const auth::api::ApiClient& api,
                                                                                   std::string meeting_id);

// Tokens for one recording: each call waits until the service knows the recording (its meeting id is on the
// watch channel), then asks for a new token.
class MeetingTokens final : public session::TokenSource {
public:
    MeetingTokens(std::shared_ptr<auth::api::ApiClient> api,
                  runtime::WatchReceiver<std::optional<std::string>> meeting_id);

    boost::asio::awaitable<session::TokenResult> token() override;

private:
    std::shared_ptr<auth::api::ApiClient> api_;
    runtime::WatchReceiver<std::optional<std::string>> meeting_id_;
};

// Whether a failure to get a token is worth another try: a network error and any status but 403, 404 and 409.
bool is_retryable_token_error(const auth::api::ApiError& error);

// The request body: {"participants":[{"intervals":[[s,e],...],"name":...},...],"self":[[s,e],...]}.
nlohmann::ordered_json report_body(const std::vector<lines::SpeechSpan>& self,
                                   const std::vector<lines::ParticipantSpeech>& participants);

// PUT "/recordings/{id}/speech" with the body, once.
boost::asio::awaitable<auth::api::ApiResult<void>> put_report(const auth::api::ApiClient& api, std::string meeting_id,
                                                              nlohmann::ordered_json body);

// Sends the body with the upload's retries (1 s doubling to 30 s, 5 attempts); the last failure, if any.
boost::asio::awaitable<auth::api::ApiResult<void>> report_speech(std::shared_ptr<auth::api::ApiClient> api,
                                                                 std::string meeting_id, nlohmann::ordered_json body);

// The reader of the token answer (see auth/envelope.hpp).
Result<TokenAnswer> decode_payload(std::type_identity<TokenAnswer>, const auth::api::Payload& payload);

}  // namespace tandrel::live_transcript::api
