#pragma once

// Every request the upload of a recording sends, and the answers it reads. Each operation is one HTTP
// exchange: it takes what it sends as arguments and returns the decoded answer or an ApiError; when it
// runs and how often it is retried belong to the callers.
//
//   ApiResult<Created> created = co_await protocol::create_recording(api, request);
//   ApiResult<std::string> etag = co_await protocol::upload_part(api, journal.upload_base_url, id, 1, bytes);
//
// Credentials: the session token (through ApiClient's authorized sending, refreshed once on 401) for
// create, init, mark started, parts, tails, finalise and resume; the recording's own token, never
// refreshed, for the heartbeat, the status change and the live-audio chunks.
//
// JSON bodies list their keys in ascending byte order, compact. Part, tail and live-audio addresses
// must pass ensure_secure (https, or http only to 127.0.0.1 / localhost); a refused one sends nothing.

#include "auth/api_client.hpp"
#include "auth/api_error.hpp"
#include "common/rfc3339.hpp"
#include "common/uuid.hpp"
#include "http/message.hpp"
#include "records/audio_chunk.hpp"
#include "records/recording_kind.hpp"
#include "upload/answers.hpp"
#include "upload/journal.hpp"
#include "upload/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::upload::protocol {

inline constexpr std::uint32_t CAPTURE_FPS = 20;
inline constexpr std::chrono::seconds PART_TIME_LIMIT{120};
inline constexpr std::chrono::seconds AUDIO_CHUNK_TIME_LIMIT{30};

struct CreateRecording {
    std::string meeting_space_id;  // the call application's family, ":", the client start id
    std::string title;             // at most 200 characters
    Uuid client_start_id;
    std::uint32_t capture_width = 0;
    std::uint32_t capture_height = 0;
    std::uint32_t capture_fps = CAPTURE_FPS;
    records::RecordingKind kind = records::RecordingKind::Video;
};

// The request bodies, exactly as sent.
nlohmann::ordered_json create_recording_body(const CreateRecording& request);
nlohmann::ordered_json init_upload_body();
nlohmann::ordered_json mark_started_body(UtcTime started_at);
nlohmann::ordered_json set_uploading_body(UtcTime ended_at);
nlohmann::ordered_json finalize_body(const std::vector<journal::CommittedPart>& parts, UtcTime started_at,
                                     UtcTime stopped_at);
nlohmann::ordered_json resume_body(std::uint32_t committed_parts);

// A stored address with every trailing "/" removed, joined with a path that begins with "/". The upload
// base falls back to the API base when none is stored.
std::string join_address(std::string_view base, std::string_view path);
std::string upload_base(const auth::api::ApiClient& api, const std::optional<std::string>& stored);
std::string part_address(std::string_view upload_base, std::string_view meeting_id, std::uint32_t part_number);
std::string tail_address(std::string_view upload_base, std::string_view meeting_id, std::uint64_t offset);

// POST /recordings with the session token.
boost::asio::awaitable<auth::api::ApiResult<Created>> create_recording(const auth::api::ApiClient& api,
                                                                       const CreateRecording& request);
// POST /recordings/{id}/init-chunked-upload {"clientUploadRecovery":true}.
boost::asio::awaitable<auth::api::ApiResult<InitUpload>> init_upload(const auth::api::ApiClient& api,
                                                                     std::string meeting_id);
// POST /recordings/{id}/mark-recording-started {"recordingStartedAt":...}.
boost::asio::awaitable<auth::api::ApiResult<void>> mark_started(const auth::api::ApiClient& api,
                                                                std::string meeting_id, UtcTime started_at);
// POST {upload base}/recordings/{id}/upload-chunk?partNumber=N, 120 s; the etag of the answer.
boost::asio::awaitable<auth::api::ApiResult<std::string>> upload_part(const auth::api::ApiClient& api,
                                                                      std::string upload_base,
                                                                      std::string meeting_id,
                                                                      std::uint32_t part_number, http::Body bytes);
// PUT {upload base}/recordings/{id}/upload-tail?offset=O, 120 s.
boost::asio::awaitable<auth::api::ApiResult<void>> upload_tail(const auth::api::ApiClient& api,
                                                               std::string upload_base, std::string meeting_id,
                                                               std::uint64_t offset, http::Body bytes);
// POST {worker base}/audio-chunk with the recording token and the X-Meeting-Id, X-Chunk-Number and
// X-Is-Last-Chunk headers, 30 s. Any 2xx is success; another status is HTTP with the answer's body text.
boost::asio::awaitable<auth::api::ApiResult<void>> upload_audio_chunk(const auth::api::ApiClient& api,
                                                                      std::string worker_base,
                                                                      std::string meeting_id,
                                                                      std::string recording_token,
                                                                      const records::AudioChunk& chunk);

// What a heartbeat's answer means to the heartbeat loop.
enum class HeartbeatAnswer {
    Accepted,  // 2xx
    Rejected,  // 401, 403 or 404: the service has stopped taking heartbeats for this recording
    Ignored,   // any other status, or no answer
};
// PATCH /internal/recordings/{id}/heartbeat with the recording token, no body.
boost::asio::awaitable<HeartbeatAnswer> heartbeat(const auth::api::ApiClient& api, std::string meeting_id,
                                                  std::string recording_token);
// PATCH /internal/recordings/{id}/status {"endedAt":...,"status":"UPLOADING"} with the recording token.
boost::asio::awaitable<auth::api::ApiResult<void>> set_uploading(const auth::api::ApiClient& api,
                                                                 std::string meeting_id,
                                                                 std::string recording_token, UtcTime ended_at);
// POST /recordings/{id}/finalize-upload.
boost::asio::awaitable<auth::api::ApiResult<FinalizeOutcome>> finalize(
    const auth::api::ApiClient& api, std::string meeting_id, std::vector<journal::CommittedPart> parts,
    UtcTime started_at, UtcTime stopped_at);
// POST /recordings/{id}/resume-upload {"committedParts":N}.
boost::asio::awaitable<auth::api::ApiResult<ResumeAnswer>> resume(const auth::api::ApiClient& api,
                                                                  std::string meeting_id,
                                                                  std::uint32_t committed_parts);

// What a finalisation answer means: TooShort when "code" is "RECORDING_TOO_SHORT" (whatever "status" holds),
// else Failed when "status" is "ERROR" (the code as reason, or "The server could not finalize the
// recording"), else Finalized with the meeting id. Comparisons are exact.
uploader::UploadOutcome outcome_of(const FinalizeOutcome& answer, std::string meeting_id);

}  // namespace tandrel::upload::protocol
