/*
 * Builds and sends the requests of a recording's upload and turns the answers into values or
 * errors. Requests under the session go through the ApiClient's send_json or send_bytes, and
 * read_record decodes the payload or drop_payload discards it. Requests under the recording's own
 * token start in recording_request and go through auth::api::send, after which each function
 * judges the response itself or has the envelope unwrapped. Nothing is remembered between calls:
 * ids, tokens and stored addresses are handed in each time. outcome_of sends nothing; it
 * translates a finalisation answer for the uploader.
 */
#include "upload/protocol.hpp"

#include "auth/ensure_secure.hpp"
#include "auth/envelope.hpp"

#include <fmt/format.h>

namespace tandrel::upload::protocol {

namespace {

using auth::api::ApiClient;
using auth::api::ApiError;
using auth::api::ApiResult;
using auth::api::Payload;
using Json = nlohmann::ordered_json;

// The id is inserted without encoding, so callers must pass one that is_usable_meeting_id accepts;
// a "/" or "?" inside it would change which address is named.
std::string recording_path(std::string_view meeting_id, std::string_view rest) {
    return fmt::format("/recordings/{}{}", meeting_id, rest);
}

std::string internal_path(std::string_view meeting_id, std::string_view rest) {
    return fmt::format("/internal/recordings/{}{}", meeting_id, rest);
}

// Reads the accepted payload as T: the record, or "unexpected response shape: {reason}".
template <typename T>
ApiResult<T> read_record(ApiResult<Payload> payload) {
    if (!payload) return std::move(payload).error();
    // The type_identity argument carries T as a value, so the decode_payload overload for that
    // answer is chosen by its type.
    auto record = decode_payload(std::type_identity<T>{}, *payload);
    if (!record) {
        // Keeps the status of the accepted answer, so an undecodable payload that came with 200 is
        // an HTTP error with status 200. outcome_for finds that status outside its resumable ones
        // and gives Failed.
        return ApiError::http(payload->status(), std::nullopt, "unexpected response shape: " + record.error().message);
    }
    return std::move(*record);
}

// Success alone counts here: the payload is never decoded, so an unexpected shape cannot fail the
// call.
ApiResult<void> drop_payload(ApiResult<Payload> payload) {
    if (!payload) return std::move(payload).error();
    return {};
}

// A request with the recording's own token, sent without the session's handling.
http::Request recording_request(http::Method method, std::string url, std::string_view recording_token) {
    http::Request request;
    request.method = method;
    request.url = std::move(url);
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", recording_token)});
    return request;
}

http::Body json_body(const Json& value) { return http::make_body(value.dump()); }

}  // namespace

Json create_recording_body(const CreateRecording& request) {
    const bool video = request.kind == records::RecordingKind::Video;
    // ordered_json keeps insertion order, so the sorted order of the keys comes from the order of
    // these statements; a new key must be inserted at its sorted place. The capture fields come
    // first because "captureWidth" sorts before "clientStartId", and an audio recording leaves
    // them out altogether.
    Json body = Json::object();
    if (video) {
        body["captureFps"] = request.capture_fps;
        body["captureHeight"] = request.capture_height;
        body["captureWidth"] = request.capture_width;
    }
    body["clientStartId"] = request.client_start_id.to_string();
    body["hasAudio"] = true;
    body["mediaType"] = video ? "video" : "audio";
    body["meetingSpaceId"] = request.meeting_space_id;
    body["mimeType"] = video ? "video/webm;codecs=vp8,opus" : "audio/webm;codecs=opus";
    body["recordingMode"] = "extension";
    body["title"] = request.title;
    return body;
}

Json init_upload_body() {
    Json body = Json::object();
    body["clientUploadRecovery"] = true;
    return body;
}

Json mark_started_body(UtcTime started_at) {
    Json body = Json::object();
    body["recordingStartedAt"] = format_rfc3339(started_at);
    return body;
}

Json set_uploading_body(UtcTime ended_at) {
    Json body = Json::object();
    body["endedAt"] = format_rfc3339(ended_at);
    body["status"] = "UPLOADING";
    return body;
}

Json finalize_body(const std::vector<journal::CommittedPart>& parts, UtcTime started_at, UtcTime stopped_at) {
    // Starts as an array so that no parts gives [] and not null. The entries follow the order of
    // the vector, and a part's size is not sent.
    Json list = Json::array();
    for (const journal::CommittedPart& part : parts) {
        Json entry = Json::object();
        entry["etag"] = part.etag;
        entry["partNumber"] = part.part_number;
        list.push_back(std::move(entry));
    }
    Json body = Json::object();
    body["parts"] = std::move(list);
    body["recordingStartedAt"] = format_rfc3339(started_at);
    body["recordingStoppedAt"] = format_rfc3339(stopped_at);
    return body;
}

Json resume_body(std::uint32_t committed_parts) {
    Json body = Json::object();
    body["committedParts"] = committed_parts;
    return body;
}

std::string join_address(std::string_view base, std::string_view path) {
    // Only the base is trimmed, so the path must bring its own "/": a base ending in "/v1//"
    // joined with "/audio-chunk" ends in "/v1/audio-chunk".
    return auth::api::strip_trailing_slashes(base) + std::string(path);
}

std::string upload_base(const ApiClient& api, const std::optional<std::string>& stored) {
    return stored ? auth::api::strip_trailing_slashes(*stored) : api.base_url();
}

std::string part_address(std::string_view base, std::string_view meeting_id, std::uint32_t part_number) {
    // Part 3 of meeting "m-1" gives the base followed by
    // "/recordings/m-1/upload-chunk?partNumber=3".
    return join_address(base, recording_path(meeting_id, fmt::format("/upload-chunk?partNumber={}", part_number)));
}

std::string tail_address(std::string_view base, std::string_view meeting_id, std::uint64_t offset) {
    return join_address(base, recording_path(meeting_id, fmt::format("/upload-tail?offset={}", offset)));
}

boost::asio::awaitable<ApiResult<Created>> create_recording(const ApiClient& api, const CreateRecording& request) {
    // The body is built before the first suspension, so the request is not read again once sending
    // begins. The coroutine starts only when awaited, so the caller must keep the request alive
    // until then, and the client for the whole call.
    Json body = create_recording_body(request);
    co_return read_record<Created>(co_await api.send_json(http::Method::Post, "/recordings", std::move(body)));
}

// The id is taken by value, here and in the operations below, so that it lives in the coroutine's
// frame and cannot dangle while the call is suspended.
boost::asio::awaitable<ApiResult<InitUpload>> init_upload(const ApiClient& api, std::string meeting_id) {
    co_return read_record<InitUpload>(co_await api.send_json(
        http::Method::Post, recording_path(meeting_id, "/init-chunked-upload"), init_upload_body()));
}

boost::asio::awaitable<ApiResult<void>> mark_started(const ApiClient& api, std::string meeting_id,
                                                     UtcTime started_at) {
    co_return drop_payload(co_await api.send_json(
        http::Method::Post, recording_path(meeting_id, "/mark-recording-started"), mark_started_body(started_at)));
}

boost::asio::awaitable<ApiResult<std::string>> upload_part(const ApiClient& api, std::string base,
                                                           std::string meeting_id, std::uint32_t part_number,
                                                           http::Body bytes) {
    auto ack = read_record<PartAck>(co_await api.send_bytes(
        http::Method::Post, part_address(base, meeting_id, part_number), std::move(bytes), PART_TIME_LIMIT));
    if (!ack) co_return std::move(ack).error();
    // The etag is what the caller has to keep for this part, since finalize_body sends it back
    // beside the part number.
    co_return std::move(ack->etag);
}

boost::asio::awaitable<ApiResult<void>> upload_tail(const ApiClient& api, std::string base, std::string meeting_id,
                                                    std::uint64_t offset, http::Body bytes) {
    co_return drop_payload(co_await api.send_bytes(http::Method::Put, tail_address(base, meeting_id, offset),
                                                   std::move(bytes), PART_TIME_LIMIT));
}

boost::asio::awaitable<ApiResult<void>> upload_audio_chunk(const ApiClient& api, std::string worker_base,
                                                           std::string meeting_id, std::string recording_token,
                                                           const records::AudioChunk& chunk) {
    std::string url = join_address(worker_base, "/audio-chunk");
    // The worker address comes from the service like the upload address and carries a token too.
    if (auto secure = auth::api::ensure_secure(url); !secure) co_return std::move(secure).error();
    // Built only after the address has passed, so the token is never put into a request to a
    // refused one. The address is moved away here and must not be used below.
    http::Request request = recording_request(http::Method::Post, std::move(url), recording_token);
    request.headers.push_back({"X-Meeting-Id", meeting_id});
    request.headers.push_back({"X-Chunk-Number", std::to_string(chunk.number)});
    request.headers.push_back({"X-Is-Last-Chunk", chunk.last ? "true" : "false"});
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    // Copies the bytes into a body of the request's own, which leaves the caller's chunk unchanged
    // for another attempt.
    request.body = http::make_body(std::string(chunk.bytes.begin(), chunk.bytes.end()));
    request.time_limit = AUDIO_CHUNK_TIME_LIMIT;
    auto response = co_await auth::api::send(api.http(), std::move(request));
    if (!response) co_return std::move(response).error();
    if (response->status >= 200 && response->status <= 299) co_return ApiResult<void>{};
    // The answer is not unwrapped as an envelope, so the error has no code. call_failed therefore
    // cannot give Lost for it and goes by the status: 503 means Interrupted, 400 means Failed.
    co_return ApiError::http(response->status, std::nullopt, std::move(response->body));
}

boost::asio::awaitable<HeartbeatAnswer> heartbeat(const ApiClient& api, std::string meeting_id,
                                                  std::string recording_token) {
    http::Request request = recording_request(
        http::Method::Patch, join_address(api.base_url(), internal_path(meeting_id, "/heartbeat")), recording_token);
    auto response = co_await auth::api::send(api.http(), std::move(request));
    // A lost connection says nothing about the recording, so it must not be taken for a refusal.
    if (!response) co_return HeartbeatAnswer::Ignored;
    const std::uint16_t status = response->status;
    if (status >= 200 && status <= 299) co_return HeartbeatAnswer::Accepted;
    // Just these three count as a refusal. A 429 or 500 falls through to Ignored, as a missing
    // answer does.
    if (status == 401 || status == 403 || status == 404) co_return HeartbeatAnswer::Rejected;
    co_return HeartbeatAnswer::Ignored;
}

boost::asio::awaitable<ApiResult<void>> set_uploading(const ApiClient& api, std::string meeting_id,
                                                      std::string recording_token, UtcTime ended_at) {
    http::Request request = recording_request(
        http::Method::Patch, join_address(api.base_url(), internal_path(meeting_id, "/status")), recording_token);
    // Set by hand because recording_request adds only the Authorization header.
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json_body(set_uploading_body(ended_at));
    auto response = co_await auth::api::send(api.http(), std::move(request));
    if (!response) co_return std::move(response).error();
    // The status is not tested here: unwrap_envelope judges the whole response, and only its
    // success or its error reaches the caller.
    co_return drop_payload(auth::api::unwrap_envelope<Payload>(*response));
}

boost::asio::awaitable<ApiResult<FinalizeOutcome>> finalize(const ApiClient& api, std::string meeting_id,
                                                            std::vector<journal::CommittedPart> parts,
                                                            UtcTime started_at, UtcTime stopped_at) {
    // The body is complete before sending starts. Both times must be known by now, so a journal
    // without "stopped_at" needs a value chosen by the caller.
    co_return read_record<FinalizeOutcome>(co_await api.send_json(http::Method::Post,
                                                                  recording_path(meeting_id, "/finalize-upload"),
                                                                  finalize_body(parts, started_at, stopped_at)));
}

boost::asio::awaitable<ApiResult<ResumeAnswer>> resume(const ApiClient& api, std::string meeting_id,
                                                       std::uint32_t committed_parts) {
    // Sends only how many parts are committed, not their numbers or etags.
    co_return read_record<ResumeAnswer>(co_await api.send_json(
        http::Method::Post, recording_path(meeting_id, "/resume-upload"), resume_body(committed_parts)));
}

uploader::UploadOutcome outcome_of(const FinalizeOutcome& answer, std::string meeting_id) {
    // Must stay ahead of the "ERROR" test: an answer with status "ERROR" and this code is
    // TooShort, and testing the status first would make it Failed.
    if (answer.code && *answer.code == "RECORDING_TOO_SHORT") return uploader::UploadOutcome::too_short();
    if (answer.status == "ERROR") {
        return uploader::UploadOutcome::failed(answer.code ? *answer.code
                                                           : "The server could not finalize the recording");
    }
    // Reached for every status other than "ERROR", even an unfamiliar one or one that comes with
    // some other code. The id is the caller's own, not read from the answer.
    return uploader::UploadOutcome::finalized(std::move(meeting_id));
}

}  // namespace tandrel::upload::protocol
