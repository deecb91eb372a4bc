#pragma once

// The records the service answers the upload requests with, read from an accepted envelope's "data".
// Members a record does not name are ignored; a named member given twice, a required member missing, or
// a member of the wrong type makes the answer unreadable ("unexpected response shape: {reason}").

#include "auth/envelope.hpp"

#include <optional>
#include <string>
#include <type_traits>

namespace tandrel::upload::protocol {

struct Created {
    std::string meeting_id;                       // "meetingId"; refused when not usable in a path
    std::string internal_token;                   // "internalToken": the recording's own token
    std::optional<std::string> worker_url;        // "workerUrl": absent when missing or null
    bool progressive_transcription_enabled = false;  // false when missing; null is unreadable
    friend bool operator==(const Created&, const Created&) = default;
};

struct InitUpload {
    std::optional<std::string> upload_base_url;  // "uploadBaseUrl"
    friend bool operator==(const InitUpload&, const InitUpload&) = default;
};

struct PartAck {
    std::string etag;  // kept exactly as received
    friend bool operator==(const PartAck&, const PartAck&) = default;
};

enum class ResumeAction { Finalized, Upload, Restart, Unrecoverable };

struct ResumeAnswer {
    ResumeAction action = ResumeAction::Upload;   // "finalized", "upload", "restart", "unrecoverable"
    std::optional<std::string> upload_base_url;   // "uploadBaseUrl"
    friend bool operator==(const ResumeAnswer&, const ResumeAnswer&) = default;
};

struct FinalizeOutcome {
    std::string status;               // "status", compared exactly
    std::optional<std::string> code;  // "code"
    friend bool operator==(const FinalizeOutcome&, const FinalizeOutcome&) = default;
};

// The readers of the records above (see auth/envelope.hpp).
Result<Created> decode_payload(std::type_identity<Created>, const auth::api::Payload& payload);
Result<InitUpload> decode_payload(std::type_identity<InitUpload>, const auth::api::Payload& payload);
Result<PartAck> decode_payload(std::type_identity<PartAck>, const auth::api::Payload& payload);
Result<ResumeAnswer> decode_payload(std::type_identity<ResumeAnswer>, const auth::api::Payload& payload);
Result<FinalizeOutcome> decode_payload(std::type_identity<FinalizeOutcome>, const auth::api::Payload& payload);

}  // namespace tandrel::upload::protocol
