/*
 * Turns the "data" object of an upload answer into a typed record. Each decoder reads its members
 * in turn and returns the first error, so a record exists only when all its members were readable.
 * The std::type_identity argument carries no data: it lets overload resolution pick the decoder
 * for the wanted record.
 */
#include "upload/answers.hpp"

#include "upload/meeting_id.hpp"

namespace tandrel::upload::protocol {

using auth::api::MemberReader;
using auth::api::Payload;

Result<Created> decode_payload(std::type_identity<Created>, const Payload& payload) {
    const MemberReader& data = payload.object();
    auto meeting_id = data.required_string("meetingId");
    if (!meeting_id) return meeting_id.error();
    // Loading a journal applies the same check, so an id let through here would be saved into a
    // journal that then fails to load.
    if (!upload::is_usable_meeting_id(*meeting_id)) {
        return fail("\"meetingId\" cannot be used in a request address");
    }
    auto internal_token = data.required_string("internalToken");
    if (!internal_token) return internal_token.error();
    auto worker_url = data.optional_string("workerUrl");
    if (!worker_url) return worker_url.error();
    auto progressive = data.boolean_or("progressiveTranscriptionEnabled", false);
    if (!progressive) return progressive.error();
    return Created{std::move(*meeting_id), std::move(*internal_token), std::move(*worker_url), *progressive};
}

Result<InitUpload> decode_payload(std::type_identity<InitUpload>, const Payload& payload) {
    auto address = payload.object().optional_string("uploadBaseUrl");
    if (!address) return address.error();
    return InitUpload{std::move(*address)};
}

Result<PartAck> decode_payload(std::type_identity<PartAck>, const Payload& payload) {
    auto etag = payload.object().required_string("etag");
    if (!etag) return etag.error();
    return PartAck{std::move(*etag)};
}

Result<ResumeAnswer> decode_payload(std::type_identity<ResumeAnswer>, const Payload& payload) {
    const MemberReader& data = payload.object();
    auto action = data.required_string("action");
    if (!action) return action.error();
    ResumeAnswer answer;
    if (*action == "finalized") {
        answer.action = ResumeAction::Finalized;
    } else if (*action == "upload") {
        answer.action = ResumeAction::Upload;
    } else if (*action == "restart") {
        answer.action = ResumeAction::Restart;
    } else if (*action == "unrecoverable") {
        answer.action = ResumeAction::Unrecoverable;
    } else {
        // An unknown action, such as "Upload" with a capital, fails here and does not fall back to
        // the record's default, which is Upload.
        return fail("\"action\" must be one of \"finalized\", \"upload\", \"restart\", \"unrecoverable\"");
    }
    auto address = data.optional_string("uploadBaseUrl");
    if (!address) return address.error();
    answer.upload_base_url = std::move(*address);
    return answer;
}

Result<FinalizeOutcome> decode_payload(std::type_identity<FinalizeOutcome>, const Payload& payload) {
    const MemberReader& data = payload.object();
    // The status text is passed on unchecked; Uploader::finish hands the record to
    // protocol::outcome_of, which gives it a meaning.
    auto status = data.required_string("status");
    if (!status) return status.error();
    auto code = data.optional_string("code");
    if (!code) return code.error();
    return FinalizeOutcome{std::move(*status), std::move(*code)};
}

}  // namespace tandrel::upload::protocol
