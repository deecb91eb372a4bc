#pragma once

// The records the service answers the upload requests with, read from an accepted envelope's "data".
// Members a record does not name are ignored; a named member given twice, a required member missing, or
// a member of the wrong type makes the answer unreadable ("unexpected response shape: {reason}").

#include "auth/envelope.hpp"

#include <optional>
#include <string>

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

}  // namespace tandrel::upload::protocol

namespace tandrel::auth::api {

template <>
struct PayloadDecoder<upload::protocol::Created> {
    static Result<upload::protocol::Created> decode(const Payload& payload);
};
template <>
struct PayloadDecoder<upload::protocol::InitUpload> {
    static Result<upload::protocol::InitUpload> decode(const Payload& payload);
};
template <>
struct PayloadDecoder<upload::protocol::PartAck> {
    static Result<upload::protocol::PartAck> decode(const Payload& payload);
};
template <>
struct PayloadDecoder<upload::protocol::ResumeAnswer> {
    static Result<upload::protocol::ResumeAnswer> decode(const Payload& payload);
};
template <>
struct PayloadDecoder<upload::protocol::FinalizeOutcome> {
    static Result<upload::protocol::FinalizeOutcome> decode(const Payload& payload);
};

}  // namespace tandrel::auth::api
