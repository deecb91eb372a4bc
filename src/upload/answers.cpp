#include "upload/answers.hpp"

#include "upload/meeting_id.hpp"

namespace tandrel::auth::api {

using upload::protocol::Created;
using upload::protocol::FinalizeOutcome;
using upload::protocol::InitUpload;
using upload::protocol::PartAck;
using upload::protocol::ResumeAction;
using upload::protocol::ResumeAnswer;

Result<Created> PayloadDecoder<Created>::decode(const Payload& payload) {
    const MemberReader& data = payload.object();
    auto meeting_id = data.required_string("meetingId");
    if (!meeting_id) return fail(meeting_id.error());
    if (!upload::is_usable_meeting_id(*meeting_id)) {
        return fail("\"meetingId\" cannot be used in a request address");
    }
    auto internal_token = data.required_string("internalToken");
    if (!internal_token) return fail(internal_token.error());
    auto worker_url = data.optional_string("workerUrl");
    if (!worker_url) return fail(worker_url.error());
    auto progressive = data.boolean_or("progressiveTranscriptionEnabled", false);
    if (!progressive) return fail(progressive.error());
    return Created{std::move(*meeting_id), std::move(*internal_token), std::move(*worker_url), *progressive};
}

Result<InitUpload> PayloadDecoder<InitUpload>::decode(const Payload& payload) {
    auto address = payload.object().optional_string("uploadBaseUrl");
    if (!address) return fail(address.error());
    return InitUpload{std::move(*address)};
}

Result<PartAck> PayloadDecoder<PartAck>::decode(const Payload& payload) {
    auto etag = payload.object().required_string("etag");
    if (!etag) return fail(etag.error());
    return PartAck{std::move(*etag)};
}

Result<ResumeAnswer> PayloadDecoder<ResumeAnswer>::decode(const Payload& payload) {
    const MemberReader& data = payload.object();
    auto action = data.required_string("action");
    if (!action) return fail(action.error());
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
        return fail("\"action\" must be one of \"finalized\", \"upload\", \"restart\", \"unrecoverable\"");
    }
    auto address = data.optional_string("uploadBaseUrl");
    if (!address) return fail(address.error());
    answer.upload_base_url = std::move(*address);
    return answer;
}

Result<FinalizeOutcome> PayloadDecoder<FinalizeOutcome>::decode(const Payload& payload) {
    const MemberReader& data = payload.object();
    auto status = data.required_string("status");
    if (!status) return fail(status.error());
    auto code = data.optional_string("code");
    if (!code) return fail(code.error());
    return FinalizeOutcome{std::move(*status), std::move(*code)};
}

}  // namespace tandrel::auth::api
