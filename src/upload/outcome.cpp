/*
 * Turns a failed request into what the upload does next, and gives out the text an outcome
 * carries. call_failed looks at the error's code first and leaves the rest to outcome_for, which
 * decides by status. An outcome keeps one text that is a meeting id or a reason depending on its
 * kind, so the accessors check the kind before handing it out.
 */
#include "upload/outcome.hpp"

#include <fmt/format.h>

namespace tandrel::upload::uploader {

namespace {

// The accessors return references, so their empty answer needs an object that outlives the call.
const std::string kNoText;

// Quotes a text the way a debug form shows it.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

const std::string& UploadOutcome::meeting_id() const { return kind_ == Kind::Finalized ? text_ : kNoText; }

const std::string& UploadOutcome::reason() const {
    return kind_ == Kind::Interrupted || kind_ == Kind::Failed ? text_ : kNoText;
}

std::string_view UploadOutcome::name() const {
    switch (kind_) {
        case Kind::Finalized: return "Finalized";
        case Kind::TooShort: return "TooShort";
        case Kind::Interrupted: return "Interrupted";
        case Kind::Failed: return "Failed";
    }
    return "Failed";
}

std::string UploadOutcome::debug_text() const {
    switch (kind_) {
        case Kind::Finalized: return fmt::format("Finalized {{ meeting_id: {} }}", debug_quoted(text_));
        case Kind::TooShort: return "TooShort";
        case Kind::Interrupted:
        case Kind::Failed: return fmt::format("{} {{ reason: {} }}", name(), debug_quoted(text_));
    }
    return std::string(name());
}

UploadOutcome outcome_for(const auth::api::ApiError& error) {
    const auto status = error.status();
    if (!status) return UploadOutcome::interrupted(error.text());  // signed out, or no answer at all
    const bool worth_resuming = *status == 401 || *status == 408 || *status == 409 || *status == 429 ||
                                (*status >= 500 && *status <= 599);
    return worth_resuming ? UploadOutcome::interrupted(error.text()) : UploadOutcome::failed(error.text());
}

CallFailure call_failed(const auth::api::ApiError& error) {
    // Has to come before the status is judged: "MULTIPART_GONE" sent with a 404 would otherwise
    // end the upload as Failed.
    if (const auto code = error.code(); code && (*code == "UPLOAD_NOT_INITIALIZED" || *code == "MULTIPART_GONE")) {
        return Lost{};
    }
    return outcome_for(error);
}

}  // namespace tandrel::upload::uploader
