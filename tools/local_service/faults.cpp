/*
 * Builds the values that tell the local service how to misbehave, and gives a route its printable
 * name. A fault is plain data: a kind plus the fields which that kind reads, the others left at
 * their defaults. The service takes a Fault for a request once its header has been read and acts
 * it out while it receives or answers that request; a RealtimeFault reaches it through
 * script_realtime. The ready-made JSON answers end in answer(), so they differ only in status and
 * body.
 */
#include "local_service/local_service.hpp"

namespace tandrel::local_service {

std::string_view route_name(Route route) {
    // There is no default case, so a compiler can warn when a new route gets no name; the return
    // below the switch serves values outside the enumerators.
    switch (route) {
        case Route::Refresh: return "refresh";
        case Route::SignInPoll: return "sign-in-poll";
        case Route::CreateRecording: return "create-recording";
        case Route::InitUpload: return "init-upload";
        case Route::MarkStarted: return "mark-started";
        case Route::UploadPart: return "upload-part";
        case Route::UploadTail: return "upload-tail";
        case Route::Heartbeat: return "heartbeat";
        case Route::Status: return "status";
        case Route::Finalize: return "finalize";
        case Route::Resume: return "resume";
        case Route::AudioChunk: return "audio-chunk";
        case Route::LiveToken: return "live-token";
        case Route::Speech: return "speech";
        case Route::UpdateManifest: return "update-manifest";
        case Route::UpdateArchive: return "update-archive";
        case Route::Unknown: return "unknown";
    }
    return "unknown";
}

namespace {

// A fault of the kind with every other field at its default; the kinds that carry more set it after.
Fault of_kind(Fault::Kind kind) {
    Fault fault;
    fault.kind = kind;
    return fault;
}

}  // namespace

Fault Fault::answer(std::uint16_t status, std::string body, std::string content_type) {
    Fault f = of_kind(Kind::Answer);
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}

Fault Fault::success(nlohmann::json data, std::uint16_t status) {
    // ordered_json keeps the keys as inserted, where plain json sorts them: data {"id":7} goes out
    // as {"success":true,"data":{"id":7}}.
    nlohmann::ordered_json body;
    body["success"] = true;
    body["data"] = std::move(data);
    return answer(status, body.dump());
}

Fault Fault::error(std::uint16_t status, std::string code, std::string message) {
    nlohmann::ordered_json body;
    body["success"] = false;
    body["code"] = std::move(code);
    body["error"] = std::move(message);
    return answer(status, body.dump());
}

Fault Fault::not_json(std::uint16_t status) {
    return answer(status, "<html><body>Bad gateway</body></html>", "text/html");
}

Fault Fault::delay_by(std::chrono::nanoseconds delay) {
    // The service waits after reading the request and before handling it, so its state learns of
    // the request only when the delay is over.
    Fault f = of_kind(Kind::Delay);
    f.delay = delay;
    return f;
}

Fault Fault::hang() { return of_kind(Kind::Hang); }

Fault Fault::drop_mid_body() { return of_kind(Kind::DropMidBody); }

Fault Fault::answer_early(std::uint16_t status, std::string body) {
    // Starts from answer() for the default content type, then changes the kind: the service sends
    // this without waiting for the body and closes the connection.
    Fault f = answer(status, std::move(body));
    f.kind = Kind::AnswerEarly;
    return f;
}

Fault Fault::cut_answer() { return of_kind(Kind::CutAnswer); }

Fault Fault::lose_answer() { return of_kind(Kind::LoseAnswer); }

Fault Fault::too_short() {
    // The failure sits inside a successful envelope: "success" is true and only the status in data
    // says FAILED.
    return success(nlohmann::json{{"status", "FAILED"}, {"code", "RECORDING_TOO_SHORT"}});
}

Fault Fault::finalize_error(std::optional<std::string> code) {
    nlohmann::json data{{"status", "ERROR"}};
    // Without a code the key is left out altogether rather than sent as null.
    if (code) data["code"] = *code;
    return success(std::move(data));
}

namespace {

RealtimeFault realtime(RealtimeFault::Kind kind) {
    RealtimeFault f;
    f.kind = kind;
    return f;
}

}  // namespace

RealtimeFault RealtimeFault::refuse() { return realtime(Kind::Refuse); }
RealtimeFault RealtimeFault::hang() { return realtime(Kind::Hang); }
RealtimeFault RealtimeFault::no_session_start() { return realtime(Kind::NoSessionStart); }
RealtimeFault RealtimeFault::stop_reading() { return realtime(Kind::StopReading); }
RealtimeFault RealtimeFault::ignore_commit() { return realtime(Kind::IgnoreCommit); }

RealtimeFault RealtimeFault::slow_reading(std::uint64_t bytes_per_second) {
    RealtimeFault f = realtime(Kind::SlowReading);
    f.bytes_per_second = bytes_per_second;
    return f;
}

RealtimeFault RealtimeFault::go_silent(std::size_t after_audio_messages) {
    RealtimeFault f = realtime(Kind::GoSilent);
    f.audio_messages = after_audio_messages;
    return f;
}

RealtimeFault RealtimeFault::over_slow_line(std::uint64_t bytes_per_second) const {
    // Works on a copy, so the kind stays: no_session_start().over_slow_line(1000) is still
    // NoSessionStart. On a slow_reading() fault it replaces the rate given there.
    RealtimeFault f = *this;
    f.bytes_per_second = bytes_per_second;
    return f;
}

RealtimeFault RealtimeFault::close_after(std::chrono::nanoseconds after) {
    RealtimeFault f = realtime(Kind::CloseAfter);
    f.after = after;
    return f;
}

RealtimeFault RealtimeFault::send_error(std::string message_type, std::string error) {
    RealtimeFault f = realtime(Kind::SendError);
    f.message_type = std::move(message_type);
    f.error = std::move(error);
    return f;
}

Fault Fault::trickle(int pieces, std::chrono::nanoseconds gap) {
    Fault f;
    f.kind = Kind::Trickle;
    // At least one piece, because the service divides the body's size by this number: 0 or -3
    // becomes 1.
    f.pieces = pieces < 1 ? 1 : pieces;
    // The delay field serves as the gap, which the service waits before each piece, the first
    // included.
    f.delay = gap;
    return f;
}

Fault Fault::trickle_unsized(int pieces, std::chrono::nanoseconds gap) {
    Fault f = trickle(pieces, gap);
    // Makes the service send the pieces as chunks, so the client isn't told the total length in
    // advance.
    f.unsized = true;
    return f;
}

Fault Fault::tamper() {
    Fault f;
    // The service flips one bit in the middle of the body and keeps the length, so only a check of
    // the content can tell.
    f.kind = Kind::Tamper;
    return f;
}

}  // namespace tandrel::local_service
