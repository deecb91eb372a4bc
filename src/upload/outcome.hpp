#pragma once

// How one recording's upload ended, and what a failed request means for it.

#include "auth/api_error.hpp"

#include <string>
#include <variant>

namespace tandrel::upload::uploader {

class UploadOutcome {
public:
    enum class Kind { Finalized, TooShort, Interrupted, Failed };

    static UploadOutcome finalized(std::string meeting_id) { return {Kind::Finalized, std::move(meeting_id)}; }
    static UploadOutcome too_short() { return {Kind::TooShort, {}}; }
    // Kept for a later resume pass.
    static UploadOutcome interrupted(std::string reason) { return {Kind::Interrupted, std::move(reason)}; }
    // Given up; the journal is marked failed.
    static UploadOutcome failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }

    Kind kind() const { return kind_; }
    bool is(Kind kind) const { return kind_ == kind; }
    // The meeting id of Finalized; empty for the others.
    const std::string& meeting_id() const;
    // The reason of Interrupted and Failed; empty for the others.
    const std::string& reason() const;

    // "Finalized", "TooShort", "Interrupted", "Failed".
    std::string_view name() const;
    // The form the resume pass logs: `Finalized { meeting_id: "m-1" }`, `TooShort`,
    // `Interrupted { reason: "network error: \"x\"" }`, with quotes, backslashes and control characters
    // escaped by a backslash.
    std::string debug_text() const;

    friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;

private:
    UploadOutcome(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// The service no longer knows the chunked upload; the uploader asks it to resume.
struct Lost {
    friend bool operator==(const Lost&, const Lost&) = default;
};

// What a request that finally failed means: the upload was lost, or the upload ends with this outcome.
using CallFailure = std::variant<Lost, UploadOutcome>;

// Interrupted (with the error's text) for a missing session, a network error and HTTP 401, 408, 409, 429
// and 500 to 599; Failed (with the error's text) for every other status.
UploadOutcome outcome_for(const auth::api::ApiError& error);

// Lost for an HTTP error whose code is "UPLOAD_NOT_INITIALIZED" or "MULTIPART_GONE" (any status);
// otherwise outcome_for.
CallFailure call_failed(const auth::api::ApiError& error);

}  // namespace tandrel::upload::uploader
