/*
 * Answers a recording client's requests from the state kept here: a request is classified into a
 * route, checked for listener, credentials and body, applied to the recording it names and
 * answered, mostly in a JSON envelope. Requests enter through handle, which holds mutex_ for the
 * whole exchange, calls serve and records the request. The route handlers therefore touch members
 * directly, while the methods that set up sessions, faults and scripts or read results take the
 * lock themselves. An upload runs from create through init and parts to finalize, and protocol
 * breaches are also listed in violations_.
 */
#include "local_service/service_state.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <regex>

namespace tandrel::local_service {

namespace {

using json::Json;

// Two lower-case digits per byte, high half first: the byte 0xaf becomes "af".
std::string hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// SHA-256 sets length to 32, so the result has 64 digits; the buffer has room for the largest
// digest OpenSSL supports.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

std::string envelope_ok(const Json& data) {
    Json answer;
    answer["success"] = true;
    answer["data"] = data;
    return answer.dump();
}

std::string envelope_error(std::string_view code, std::string_view message) {
    Json answer;
    answer["success"] = false;
    answer["code"] = code;
    answer["error"] = message;
    return answer.dump();
}

// A handler with nothing to return calls this without an argument, and the envelope then carries
// "data": null.
Outgoing ok(const Json& data = nullptr) { return Outgoing{200, envelope_ok(data)}; }
Outgoing error(std::uint16_t status, std::string_view code, std::string_view message) {
    return Outgoing{status, envelope_error(code, message)};
}

// Splits after the leading slash and keeps empty segments: "/recordings/a" gives two parts,
// "/recordings/" gives "recordings" and an empty one. A path without a leading slash gives no
// parts. The views point into the caller's path, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 1;
    if (path.empty() || path[0] != '/') return parts;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Tells a missing header from an unusable one: without the header the result is none, with another
// scheme it is an empty view, which serve then treats as a credential that was sent. Header names
// are looked up in lower case. The view points into the request's headers.
std::optional<std::string_view> bearer_of(const Incoming& in) {
    auto it = in.headers.find("authorization");
    if (it == in.headers.end()) return std::nullopt;
    std::string_view value = it->second;
    if (value.rfind("Bearer ", 0) != 0) return std::string_view{};
    return value.substr(7);
}

// The first pair with the key wins, and nothing is percent-decoded. In "a&b=2" the key a gives an
// empty value, b gives "2", and any other key gives none.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Takes plain decimal digits in one spelling per number: "0" and "12" pass, while "", "+1" and
// "012" do not. Twenty characters is the length of the largest 64-bit value; from_chars refuses
// what does not fit T, such as "4294967296" for 32 bits.
template <typename T>
std::optional<T> decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Accepts a fraction of exactly three, six or nine digits or none at all, and requires the closing
// Z: "30.123Z" passes as seconds, "30.12Z" and "30+00:00" do not. The pattern is static because
// compiling a std::regex on each request is costly.
bool is_utc_time(const Json& value) {
    static const std::regex pattern{R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?Z$)"};
    return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

// Routes that take a user's access token. A new route falls under the default and is served
// without this check until it is listed here or in needs_recording.
bool needs_user(Route route) {
    switch (route) {
        case Route::CreateRecording:
        case Route::InitUpload:
        case Route::MarkStarted:
        case Route::UploadPart:
        case Route::UploadTail:
        case Route::Finalize:
        case Route::Resume:
        case Route::LiveToken:
        case Route::Speech: return true;
        default: return false;
    }
}

// Routes that take the recording's own internal token, which create_recording hands out; serve
// refuses a user's access token on them.
bool needs_recording(Route route) {
    return route == Route::Heartbeat || route == Route::Status || route == Route::AudioChunk;
}

const char* listener_name(Listener l) {
    switch (l) {
        case Listener::Api: return "api";
        case Listener::Upload: return "upload";
        case Listener::Worker: return "worker";
    }
    return "api";
}

}  // namespace

// Method and segment count must both match, so a known path with another method, or with a
// trailing slash, is Unknown. The path must come without its query: "/recordings?x=1" would be the
// single segment "recordings?x=1" and match nothing.
Route classify(std::string_view method, std::string_view path) {
    auto s = split_path(path);
    auto is = [&](std::string_view m) { return method == m; };
    if (s.size() == 2 && s[0] == "auth" && s[1] == "refresh" && is("POST")) return Route::Refresh;
    if (s.size() == 3 && s[0] == "auth" && s[1] == "addon-session" && is("GET")) return Route::SignInPoll;
    if (s.size() == 1 && s[0] == "recordings" && is("POST")) return Route::CreateRecording;
    if (s.size() == 1 && s[0] == "audio-chunk" && is("POST")) return Route::AudioChunk;
    if (s.size() == 3 && s[0] == "recordings" && !s[1].empty()) {
        auto leaf = s[2];
        if (leaf == "init-chunked-upload" && is("POST")) return Route::InitUpload;
        if (leaf == "mark-recording-started" && is("POST")) return Route::MarkStarted;
        if (leaf == "upload-chunk" && is("POST")) return Route::UploadPart;
        if (leaf == "upload-tail" && is("PUT")) return Route::UploadTail;
        if (leaf == "finalize-upload" && is("POST")) return Route::Finalize;
        if (leaf == "resume-upload" && is("POST")) return Route::Resume;
        if (leaf == "live-transcription-token" && is("POST")) return Route::LiveToken;
        if (leaf == "speech" && is("PUT")) return Route::Speech;
    }
    if (s.size() == 4 && s[0] == "internal" && s[1] == "recordings" && !s[2].empty() && is("PATCH")) {
        if (s[3] == "heartbeat") return Route::Heartbeat;
        if (s[3] == "status") return Route::Status;
    }
    return Route::Unknown;
}

// The update downloads have a classifier of their own; classify does not know these paths and
// gives Unknown for them.
Route classify_data(std::string_view method, std::string_view path) {
    auto s = split_path(path);
    if (method != "GET" || s.size() < 2 || s[0] != "desktop") return Route::Unknown;
    if (s.size() == 2 && s[1] == "latest.json") return Route::UpdateManifest;
    if (s.size() == 3 && s[1] == "archives" && !s[2].empty()) return Route::UpdateArchive;
    return Route::Unknown;
}

// options_ is a copy, which the setters below change under the lock; the caller's options stay as
// they were.
ServiceState::ServiceState(const ServiceOptions& options) : options_(options) {}

// Until this has been called the manifest route answers 404; a later call replaces the text.
void ServiceState::publish_update_manifest(std::string text) {
    std::lock_guard lock(mutex_);
    update_manifest_ = std::move(text);
}

// The name is the last path segment under which the archive is fetched, and publishing it again
// replaces the bytes.
void ServiceState::publish_update_archive(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    update_archives_[name] = std::move(bytes);
}

// The three addresses change together under one lock. create_recording hands out the worker's
// address, and init_upload and resume hand out the upload host's.
void ServiceState::set_addresses(std::string base, std::string upload, std::string worker) {
    std::lock_guard lock(mutex_);
    base_url_ = std::move(base);
    upload_url_ = std::move(upload);
    worker_url_ = std::move(worker);
}

// Returns a copy, so the caller holds no reference into state that set_addresses may replace. The
// handlers read the members directly instead, as they already hold the lock.
std::string ServiceState::base_url() const {
    std::lock_guard lock(mutex_);
    return base_url_;
}
std::string ServiceState::upload_base_url() const {
    std::lock_guard lock(mutex_);
    return upload_url_;
}
std::string ServiceState::worker_url() const {
    std::lock_guard lock(mutex_);
    return worker_url_;
}

// Sixteen random bytes give 32 hex digits after the prefix. It touches no shared state, so callers
// use it while holding mutex_.
std::string ServiceState::new_token(std::string_view prefix) {
    unsigned char random[16];
    RAND_bytes(random, sizeof random);
    return fmt::format("{}{}", prefix, hex(random, sizeof random));
}

// Gives the oldest scripted fault of the route and uses up one of its times. With times 2, the
// first call leaves 1 and the second removes it. A negative count is not decremented, so that
// fault stays at the front, ahead of later ones, until clear_faults.
std::optional<Fault> ServiceState::take_fault(Route route) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(route);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    auto& front = it->second.front();
    Fault fault = front.fault;
    if (front.remaining > 0 && --front.remaining == 0) it->second.pop_front();
    return fault;
}

// Notes the breach under the name of the current request and builds the matching error answer. It
// relies on handle holding mutex_ and having set current_; code outside an exchange uses
// note_violation, which locks.
Outgoing ServiceState::violation(std::uint16_t status, std::string code, std::string what) {
    violations_.push_back(fmt::format("{}: {}", current_, what));
    return error(status, code, what);
}

// Parses a body and insists on exactly the given keys in the given sequence; on failure the result
// is none and problem says why. Callers can index the listed keys without looking for them first,
// but must still check the type of each value.
std::optional<Json> ServiceState::json_body(const Incoming& in, const std::vector<std::string_view>& keys,
                                            std::string& problem) const {
    auto type = in.headers.find("content-type");
    // Only the start is compared, so "application/json; charset=utf-8" passes too. The upload
    // routes compare their content type in full.
    if (type == in.headers.end() || type->second.rfind("application/json", 0) != 0) {
        problem = "a JSON body needs the content type application/json";
        return std::nullopt;
    }
    auto parsed = json::parse_strict(in.body);
    if (!parsed) {
        problem = fmt::format("the body is not readable JSON: {}", parsed.error().message);
        return std::nullopt;
    }
    if (!parsed->is_object()) {
        problem = "the body is not a JSON object";
        return std::nullopt;
    }
    // Comparing whole lists catches a missing key, an extra one and a different sequence in one
    // step.
    std::vector<std::string> got;
    for (const auto& item : parsed->items()) got.push_back(item.key());
    std::vector<std::string> want(keys.begin(), keys.end());
    if (got != want) {
        problem = fmt::format("the body's keys are [{}], expected [{}] in this order", fmt::join(got, ", "),
                              fmt::join(want, ", "));
        return std::nullopt;
    }
    return std::move(*parsed);
}

// Needs mutex_ held, both for the lookup and for as long as the returned pointer is used.
ServiceState::Recording* ServiceState::find(std::string_view meeting_id) {
    auto it = recordings_.find(meeting_id);
    return it == recordings_.end() ? nullptr : &it->second;
}

// Reads upload_url_ without locking because init_upload and resume run inside handle, where
// upload_base_url would lock mutex_ a second time. Without an upload host it is empty, and those
// handlers then leave uploadBaseUrl out.
std::string ServiceState::upload_address() const { return options_.upload_host ? upload_url_ : std::string{}; }

// Records a request without running serve, so it changes no recording, token or violation. The
// status 0 marks it as unanswered.
void ServiceState::note_unanswered(const Incoming& in, Route route) {
    std::lock_guard lock(mutex_);
    RequestRecord record;
    record.listener = in.listener;
    record.route = route;
    record.method = in.method;
    record.target = in.target;
    record.headers = in.headers;
    record.body = in.body;
    if (auto bearer = bearer_of(in)) record.bearer = std::string{*bearer};
    record.status = 0;
    requests_.push_back(std::move(record));
}

void ServiceState::log_line(const Incoming& in, std::uint16_t status) const {
    if (options_.quiet) return;
    // Tokens travel in headers and bodies; the line names only the method, path and answer.
    auto path = std::string_view{in.target}.substr(0, in.target.find('?'));
    if (status == 0) {
        std::cerr << fmt::format("local service ({}): {} {} -> no answer\n", listener_name(in.listener), in.method, path);
    } else {
        std::cerr << fmt::format("local service ({}): {} {} -> {}\n", listener_name(in.listener), in.method, path, status);
    }
}

// Runs one exchange under a single lock, so requests see each other's effects whole. Nothing
// called from here may use a method that locks mutex_. A scripted fault_answer replaces serve
// entirely, so such a request has no effect on recordings or tokens.
Outgoing ServiceState::handle(const Incoming& in, Route route, const std::optional<Outgoing>& fault_answer,
                              bool answered) {
    std::lock_guard lock(mutex_);
    // Set before serve, since violation puts it in front of each message; the query is left out.
    current_ = fmt::format("{} {}", in.method, std::string_view{in.target}.substr(0, in.target.find('?')));
    RequestRecord record;
    record.listener = in.listener;
    record.route = route;
    record.method = in.method;
    record.target = in.target;
    record.headers = in.headers;
    record.body = in.body;
    if (auto bearer = bearer_of(in)) record.bearer = std::string{*bearer};
    // The record is passed along so that serve can fill in which kind of credential it found.
    Outgoing out = fault_answer ? *fault_answer : serve(in, route, record);
    if (fault_answer) {
        // The credential kind is still worth knowing for a scripted answer.
        if (auto bearer = bearer_of(in)) {
            if (access_tokens_.count(*bearer)) record.auth = AuthKind::User;
        }
    }
    // With answered false, serve has still done its work and only the record says 0. That is the
    // case of an answer lost on the way: the client must repeat a request that already took
    // effect.
    record.status = answered ? out.status : 0;
    requests_.push_back(std::move(record));
    return out;
}

// Checks go from general to specific: listener, route, public downloads, credentials, then the
// recording. The order decides which error a request with several faults gets, for example 401
// before 404 for a user route without a token on an unknown recording.
Outgoing ServiceState::serve(const Incoming& in, Route route, RequestRecord& record) {
    auto target = std::string_view{in.target};
    auto qpos = target.find('?');
    auto query = qpos == std::string_view::npos ? std::string_view{} : target.substr(qpos + 1);
    auto path = target.substr(0, qpos);
    auto segments = split_path(path);

    // Which listener serves what: the worker only takes audio chunks; parts and tails may come to the
    // upload host or, without one, to the API.
    if (route == Route::AudioChunk && in.listener != Listener::Worker) {
        return violation(404, "NOT_FOUND", "audio chunks belong to the live-audio worker");
    }
    if (in.listener == Listener::Worker && route != Route::AudioChunk) {
        return violation(404, "NOT_FOUND", "the live-audio worker only takes audio chunks");
    }
    if (in.listener == Listener::Upload && route != Route::UploadPart && route != Route::UploadTail) {
        return violation(404, "NOT_FOUND", "the upload host only takes parts and tails");
    }
    if (route == Route::Unknown) return violation(404, "NOT_FOUND", "no such route");
    // The downloads come before the credential step, so they need no token. Their bodies, the 404
    // included, are sent as they are, without the JSON envelope.
    if (route == Route::UpdateManifest) {
        if (!update_manifest_) return Outgoing{404, "not found", "text/plain"};
        return Outgoing{200, *update_manifest_, "application/json"};
    }
    if (route == Route::UpdateArchive) {
        auto it = update_archives_.find(segments.back());
        if (it == update_archives_.end()) return Outgoing{404, "not found", "text/plain"};
        return Outgoing{200, it->second, "application/gzip"};
    }

    // Credentials.
    auto bearer = bearer_of(in);
    // The id is the second segment of "/recordings/m1/speech", the third of
    // "/internal/recordings/m1/status", and a header for an audio chunk. Otherwise it stays empty.
    std::string_view meeting_id;
    if (segments.size() >= 2 && segments[0] == "recordings") meeting_id = segments[1];
    if (segments.size() >= 3 && segments[0] == "internal") meeting_id = segments[2];
    if (route == Route::AudioChunk) {
        auto it = in.headers.find("x-meeting-id");
        if (it != in.headers.end()) meeting_id = it->second;
    }
    bool is_recording_token = false;
    if (bearer) {
        // Looks through all recordings, not just the addressed one, so that another recording's
        // token is still recognised as a recording's token.
        for (const auto& [id, rec] : recordings_) {
            if (rec.info.internal_token == *bearer) is_recording_token = true;
        }
    }
    // An expired access token is still in access_tokens_ and so counts as a user's here; its
    // expiry is checked further down.
    if (bearer && access_tokens_.count(*bearer)) {
        record.auth = AuthKind::User;
    } else if (is_recording_token) {
        record.auth = AuthKind::Recording;
    } else if (bearer) {
        record.auth = AuthKind::Invalid;
    }

    if (route == Route::Refresh || route == Route::SignInPoll) {
        // The surplus token is noted as a violation, but the request is served all the same.
        if (bearer) violations_.push_back(fmt::format("{}: this request carries no bearer token", current_));
        if (route == Route::Refresh) return refresh(in);
        return sign_in_poll(segments[2]);
    }
    if (needs_user(route)) {
        // A plain error rather than a violation: a user route without a token, or with an expired
        // or unknown one, is refused without being listed as a breach. A recording's token on such
        // a route is listed.
        if (!bearer) return error(401, "UNAUTHORIZED", "missing bearer token");
        if (record.auth == AuthKind::Recording) {
            return violation(401, "UNAUTHORIZED", "the recording's token is not a user's session");
        }
        // Comes before the unknown-token check, so that the client gets TOKEN_EXPIRED and can tell
        // that a refresh is called for.
        if (expired_tokens_.count(*bearer)) return error(401, "TOKEN_EXPIRED", "access token expired");
        if (record.auth != AuthKind::User) return error(401, "UNAUTHORIZED", "unknown access token");
    }
    if (needs_recording(route)) {
        if (!bearer) return violation(401, "UNAUTHORIZED", "missing recording token");
        if (record.auth == AuthKind::User) {
            return violation(401, "UNAUTHORIZED", "a user's session is not the recording's token");
        }
        auto* rec = find(meeting_id);
        if (!rec) return error(404, "RECORDING_NOT_FOUND", "no such recording");
        // An unknown token also ends here, since it differs from the addressed recording's token
        // as well.
        if (rec->info.internal_token != *bearer) {
            return violation(401, "UNAUTHORIZED", "the token belongs to another recording");
        }
    }

    // Handled before the lookup below because a new recording has no id in its path yet.
    if (route == Route::CreateRecording) return create_recording(in);
    // The bearer is present here: needs_recording covers this route, and a missing token was
    // refused above.
    if (route == Route::AudioChunk) return audio_chunk(in, *bearer);

    auto* rec = find(meeting_id);
    if (!rec) return error(404, "RECORDING_NOT_FOUND", "no such recording");
    switch (route) {
        case Route::InitUpload: return init_upload(*rec, in);
        case Route::MarkStarted: return mark_started(*rec, in);
        case Route::UploadPart: return upload_part(*rec, in, query);
        case Route::UploadTail: return upload_tail(*rec, in, query);
        case Route::Heartbeat:
            if (!in.body.empty()) return violation(400, "BAD_REQUEST", "the heartbeat carries no body");
            ++rec->info.heartbeats;
            return ok();
        case Route::Status: return set_status(*rec, in);
        case Route::Finalize: return finalize(*rec, in);
        case Route::Resume: return resume(*rec, in);
        case Route::LiveToken:
            if (!in.body.empty()) return violation(400, "BAD_REQUEST", "the token request carries no body");
        {
            auto token = new_token("stt_");
            // The token is good for one realtime connection: use_realtime_token removes it when it
            // is presented.
            unused_realtime_tokens_.insert(token);
            return ok(Json{{"token", token}});
        }
        case Route::Speech: return speech(*rec, in);
        default: return violation(404, "NOT_FOUND", "no such route");
    }
}

// Exchanges a refresh token for a new pair. The old refresh token is used up, so sending it twice
// gives 401 the second time; access tokens issued earlier are left as they are.
Outgoing ServiceState::refresh(const Incoming& in) {
    std::string problem;
    auto body = json_body(in, {"refreshToken"}, problem);
    if (!body) return violation(400, "BAD_REQUEST", problem);
    const auto& token = (*body)["refreshToken"];
    if (!token.is_string() || !refresh_tokens_.count(token.get<std::string>())) {
        return error(401, "INVALID_REFRESH_TOKEN", "the session has ended");
    }
    refresh_tokens_.erase(token.get<std::string>());
    SessionTokens fresh{new_token("at_"), new_token("rt_")};
    access_tokens_.insert(fresh.access_token);
    refresh_tokens_.insert(fresh.refresh_token);
    Json data;
    data["accessToken"] = fresh.access_token;
    data["refreshToken"] = fresh.refresh_token;
    return ok(data);
}

// A sign-in finished through complete_sign_in is handed out first. Failing that, auto_sign_in
// makes a new session for whatever id is polled, and a new one again on the next poll. With
// neither, the client gets 404 and can poll again.
Outgoing ServiceState::sign_in_poll(std::string_view id) {
    auto it = sign_ins_.find(id);
    SessionTokens tokens;
    if (it != sign_ins_.end()) {
        tokens = it->second;
        sign_ins_.erase(it);  // handed over once
    } else if (options_.auto_sign_in) {
        tokens = SessionTokens{new_token("at_"), new_token("rt_")};
        access_tokens_.insert(tokens.access_token);
        refresh_tokens_.insert(tokens.refresh_token);
    } else {
        return error(404, "NOT_FOUND", "the sign-in has not completed");
    }
    Json data;
    data["accessToken"] = tokens.access_token;
    data["refreshToken"] = tokens.refresh_token;
    return ok(data);
}

Outgoing ServiceState::create_recording(const Incoming& in) {
    // The body's keys depend on the media type; read it loosely first to know which list applies.
    auto loose = json::parse_strict(in.body);
    // An unreadable body leaves video false; json_body below then reports what is wrong with it.
    bool video = loose && loose->is_object() && loose->contains("mediaType") && (*loose)["mediaType"] == "video";
    std::vector<std::string_view> keys = {"clientStartId", "hasAudio", "mediaType", "meetingSpaceId",
                                          "mimeType", "recordingMode", "title"};
    // The three capture keys go in front because the expected list must match the sequence in the
    // body: captureFps, captureHeight, captureWidth, then clientStartId and the rest.
    if (video) keys.insert(keys.begin(), {"captureFps", "captureHeight", "captureWidth"});
    std::string problem;
    auto body = json_body(in, keys, problem);
    if (!body) return violation(400, "BAD_REQUEST", problem);
    const Json& b = *body;
    // Indexing is allowed without a lookup because json_body has made sure that each key is there.
    auto is_text = [&](const char* k) { return b[k].is_string(); };
    if (!is_text("clientStartId") || !is_text("meetingSpaceId") || !is_text("title") || !is_text("mimeType") ||
        !is_text("mediaType") || !is_text("recordingMode") || !b["hasAudio"].is_boolean()) {
        return violation(400, "BAD_REQUEST", "a member has the wrong type");
    }
    auto media = b["mediaType"].get<std::string>();
    if (media != "video" && media != "audio") return violation(400, "BAD_REQUEST", "unknown mediaType");
    auto mime = b["mimeType"].get<std::string>();
    // The media type and its codecs are compared as one exact string, so even a space after the
    // semicolon is refused.
    if ((video && mime != "video/webm;codecs=vp8,opus") || (!video && mime != "audio/webm;codecs=opus")) {
        return violation(400, "BAD_REQUEST", "mimeType does not match mediaType");
    }
    if (b["hasAudio"] != true || b["recordingMode"] != "extension") {
        return violation(400, "BAD_REQUEST", "hasAudio must be true and recordingMode \"extension\"");
    }
    if (video && (!b["captureFps"].is_number_unsigned() || !b["captureWidth"].is_number_unsigned() ||
                  !b["captureHeight"].is_number_unsigned())) {
        return violation(400, "BAD_REQUEST", "capture members must be unsigned integers");
    }
    auto client_start_id = b["clientStartId"].get<std::string>();
    auto space = b["meetingSpaceId"].get<std::string>();
    // For the id "42", "team:42" passes: it ends in "42" and the character before that is the
    // colon. The length test must come first, as the two positions after it are found by
    // subtraction and would wrap around for a shorter space id.
    if (space.size() <= client_start_id.size() ||
        space.compare(space.size() - client_start_id.size(), std::string::npos, client_start_id) != 0 ||
        space[space.size() - client_start_id.size() - 1] != ':') {
        return violation(400, "BAD_REQUEST", "meetingSpaceId must end in \":\" and the clientStartId");
    }

    // The same client start id names the same recording: a registration repeated after a lost answer
    // does not make a second one.
    Recording* rec = nullptr;
    for (auto& [id, r] : recordings_) {
        if (r.info.client_start_id == client_start_id) rec = &r;
    }
    if (!rec) {
        // Cut to 20 characters: "mtg_" and 16 hex digits.
        std::string meeting_id = new_token("mtg_").substr(0, 20);
        Recording fresh;
        fresh.info.meeting_id = meeting_id;
        fresh.info.internal_token = new_token("rec_");
        fresh.info.client_start_id = client_start_id;
        rec = &recordings_.emplace(meeting_id, std::move(fresh)).first->second;
    }
    // A repeated registration gets the same id and token back, while the stored body becomes that
    // of the latest request.
    rec->info.create_body = b;
    Json data;
    data["meetingId"] = rec->info.meeting_id;
    data["internalToken"] = rec->info.internal_token;
    // Without live audio the workerUrl key is left out altogether, not sent empty.
    if (options_.live_audio) {
        data["workerUrl"] = worker_url_;
        data["progressiveTranscriptionEnabled"] = true;
    } else {
        data["progressiveTranscriptionEnabled"] = false;
    }
    return ok(data);
}

// Starts the upload afresh, also after forget_upload: stored parts go and lost_code is cleared, so
// part 1 is expected next. init_count tells how often this happened; a restart through resume does
// not raise it.
Outgoing ServiceState::init_upload(Recording& rec, const Incoming& in) {
    std::string problem;
    auto body = json_body(in, {"clientUploadRecovery"}, problem);
    if (!body) return violation(400, "BAD_REQUEST", problem);
    if ((*body)["clientUploadRecovery"] != true) return violation(400, "BAD_REQUEST", "clientUploadRecovery must be true");
    rec.info.upload_initialized = true;
    ++rec.info.init_count;
    rec.info.parts.clear();
    rec.part_bytes.clear();
    rec.lost_code.reset();
    // Made an object explicitly, so that without an upload host the data is {} and not null.
    Json data = Json::object();
    if (!upload_address().empty()) data["uploadBaseUrl"] = upload_address();
    return ok(data);
}

Outgoing ServiceState::mark_started(Recording& rec, const Incoming& in) {
    std::string problem;
    auto body = json_body(in, {"recordingStartedAt"}, problem);
    if (!body) return violation(400, "BAD_REQUEST", problem);
    if (!is_utc_time((*body)["recordingStartedAt"])) {
        return violation(400, "BAD_REQUEST", "recordingStartedAt is not an RFC 3339 UTC time");
    }
    rec.info.recording_started_at = (*body)["recordingStartedAt"].get<std::string>();
    return ok();
}

// Keeps one part and returns its etag, the first 32 digits of the SHA-256 in double quotes. The
// same bytes give the same etag, and a part sent again replaces the earlier one.
std::string ServiceState::store_part(Recording& rec, std::uint32_t number, std::string bytes) {
    std::string etag = fmt::format("\"{}\"", sha256_hex(bytes).substr(0, 32));
    // The size has to be taken here, before the bytes are moved into part_bytes below.
    rec.info.parts[number] = PartRecord{number, bytes.size(), etag};
    if (options_.store) {
        auto folder = *options_.store / rec.info.meeting_id / "parts";
        std::filesystem::create_directories(folder);
        // Part 7 is written as "00007"; assemble builds the same name to read it back. Opening the
        // file this way truncates it, so a resent shorter part leaves no old bytes behind.
        std::ofstream(folder / fmt::format("{:05}", number), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    } else {
        rec.part_bytes[number] = std::move(bytes);
    }
    return etag;
}

// Checks the request's form first, then the state of the upload, then the part's place in the
// sequence; nothing is stored unless all of them pass.
Outgoing ServiceState::upload_part(Recording& rec, const Incoming& in, std::string_view query) {
    auto type = in.headers.find("content-type");
    if (type == in.headers.end() || type->second != "application/octet-stream") {
        return violation(400, "BAD_REQUEST", "a part is sent as application/octet-stream");
    }
    auto number_text = query_value(query, "partNumber");
    // A missing number, "0", "01" and "10001" are all refused by this line and the next.
    auto number = number_text ? decimal<std::uint32_t>(*number_text) : std::nullopt;
    if (!number || *number < 1 || *number > 10000) return violation(400, "BAD_REQUEST", "invalid partNumber");
    // Comes before the initialised check because forget_upload leaves upload_initialized set; the
    // client gets the scripted code until it initialises or resumes.
    if (rec.lost_code) return error(404, *rec.lost_code, "the chunked upload is gone");
    if (!rec.info.upload_initialized) return error(409, "UPLOAD_NOT_INITIALIZED", "the chunked upload was not initialised");
    if (in.body.empty() || in.body.size() > kPartSize) {
        return violation(400, "BAD_REQUEST", fmt::format("a part of {} bytes", in.body.size()));
    }
    // Parts follow the committed run: a part may be sent again, but none may skip ahead.
    if (*number > rec.info.parts.size() + 1) {
        return violation(400, "BAD_REQUEST", fmt::format("part {} sent before part {}", *number, rec.info.parts.size() + 1));
    }
    if (*number > 1) {
        // Only the last part may be shorter than kPartSize, so a short part before this one means
        // the sequence had already ended.
        auto prev = rec.info.parts.find(*number - 1);
        if (prev != rec.info.parts.end() && prev->second.size != kPartSize) {
            return violation(400, "BAD_REQUEST", fmt::format("part {} follows a short part", *number));
        }
    }
    auto etag = store_part(rec, *number, in.body);
    return ok(Json{{"etag", etag}});
}

// Notes the tail's offset and length, but does not keep its bytes: assemble builds the recording
// from parts alone. Offset 0 is valid, and the upload need not have been initialised.
Outgoing ServiceState::upload_tail(Recording& rec, const Incoming& in, std::string_view query) {
    auto type = in.headers.find("content-type");
    if (type == in.headers.end() || type->second != "application/octet-stream") {
        return violation(400, "BAD_REQUEST", "a tail is sent as application/octet-stream");
    }
    auto offset_text = query_value(query, "offset");
    auto offset = offset_text ? decimal<std::uint64_t>(*offset_text) : std::nullopt;
    if (!offset) return violation(400, "BAD_REQUEST", "invalid offset");
    if (in.body.empty() || in.body.size() > kPartSize) {
        return violation(400, "BAD_REQUEST", fmt::format("a tail of {} bytes", in.body.size()));
    }
    rec.info.tails.push_back(TailRecord{*offset, in.body.size()});
    return ok();
}

// Stores the end time and the status text as sent; neither has an effect on the upload, which
// finalize completes.
Outgoing ServiceState::set_status(Recording& rec, const Incoming& in) {
    std::string problem;
    auto body = json_body(in, {"endedAt", "status"}, problem);
    if (!body) return violation(400, "BAD_REQUEST", problem);
    if (!is_utc_time((*body)["endedAt"]) || !(*body)["status"].is_string()) {
        return violation(400, "BAD_REQUEST", "endedAt must be an RFC 3339 UTC time and status a string");
    }
    rec.info.ended_at = (*body)["endedAt"].get<std::string>();
    rec.info.status = (*body)["status"].get<std::string>();
    return ok();
}

// Joins the parts in rising number order and stores size and hash. finalize calls it after
// checking that the parts run from 1 without a gap, and relies on it to set finalized.
void ServiceState::assemble(Recording& rec) {
    std::string file;
    std::size_t total = 0;
    for (const auto& [number, part] : rec.info.parts) total += part.size;
    file.reserve(total);  // grown part by part, a recording of 200 MiB would be copied about twice over
    for (const auto& [number, part] : rec.info.parts) {
        if (options_.store) {
            // With a store folder the parts were not kept in memory, so they are read back from
            // the files store_part wrote.
            std::ifstream in(*options_.store / rec.info.meeting_id / "parts" / fmt::format("{:05}", number), std::ios::binary);
            file.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            file += rec.part_bytes[number];
        }
    }
    rec.info.size = file.size();
    rec.info.sha256 = sha256_hex(file);
    rec.info.finalized = true;
    if (options_.store) {
        auto folder = *options_.store / rec.info.meeting_id;
        std::filesystem::create_directories(folder);
        auto path = folder / "recording.webm";
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        // Hash, two spaces and the file name form the line that sha256sum can check.
        std::ofstream(folder / "recording.webm.sha256") << rec.info.sha256 << "  recording.webm\n";
        rec.info.file = path;
    } else {
        rec.assembled = std::move(file);
    }
}

// Accepts the upload once the client's list agrees with the stored parts in number, sequence, etag
// and size. A refusal leaves the recording untouched, so a corrected request can follow.
Outgoing ServiceState::finalize(Recording& rec, const Incoming& in) {
    std::string problem;
    auto body = json_body(in, {"parts", "recordingStartedAt", "recordingStoppedAt"}, problem);
    if (!body) return violation(400, "BAD_REQUEST", problem);
    const Json& b = *body;
    if (!is_utc_time(b["recordingStartedAt"]) || !is_utc_time(b["recordingStoppedAt"])) {
        return violation(400, "BAD_REQUEST", "the recording times must be RFC 3339 UTC times");
    }
    // A finalize repeated after a lost answer gets the same success without its part list being
    // compared again; its keys and times are still checked above.
    if (rec.info.finalized) return ok(Json{{"meetingId", rec.info.meeting_id}, {"status", "COMPLETED"}});
    if (rec.lost_code) return error(404, *rec.lost_code, "the chunked upload is gone");
    if (!rec.info.upload_initialized) return error(409, "UPLOAD_NOT_INITIALIZED", "the chunked upload was not initialised");
    if (!b["parts"].is_array() || b["parts"].empty()) return violation(400, "INVALID_PARTS", "no parts listed");
    // The list must read 1, 2, 3 and so on; a gap, a repeat or a start at 2 fails at the first
    // entry that differs.
    std::uint32_t expected = 1;
    for (const auto& part : b["parts"]) {
        std::vector<std::string> keys;
        if (part.is_object()) {
            for (const auto& item : part.items()) keys.push_back(item.key());
        }
        if (keys != std::vector<std::string>{"etag", "partNumber"}) {
            return violation(400, "INVALID_PARTS", "each part is {\"etag\", \"partNumber\"} in this order");
        }
        // Compared as 64 bits, since 4294967297 read as 32 bits would turn into 1 and pass.
        if (!part["partNumber"].is_number_unsigned() || part["partNumber"].get<std::uint64_t>() != expected) {
            return violation(400, "INVALID_PARTS", fmt::format("part {} expected next in the list", expected));
        }
        auto stored = rec.info.parts.find(expected);
        if (stored == rec.info.parts.end()) {
            return violation(400, "INVALID_PARTS", fmt::format("part {} was never stored", expected));
        }
        if (!part["etag"].is_string() || part["etag"].get<std::string>() != stored->second.etag) {
            return violation(400, "INVALID_PARTS", fmt::format("part {} has another etag", expected));
        }
        ++expected;
    }
    std::uint32_t count = expected - 1;
    // Repeats the size rule over the whole run, because upload_part looks only at the part before
    // the one sent: part 2 sent again shorter after part 3 is caught here. Each number was found
    // above, so indexing adds no entry.
    for (std::uint32_t n = 1; n < count; ++n) {
        if (rec.info.parts[n].size != kPartSize) {
            return violation(400, "INVALID_PARTS", fmt::format("part {} of {} is not the last but holds {} bytes", n,
                                                               count, rec.info.parts[n].size));
        }
    }
    // Parts stored past the listed ones are not part of the recording.
    for (auto it = rec.info.parts.upper_bound(count); it != rec.info.parts.end();) {
        // With parts 1 to 5 stored and three listed, 4 and 5 go. The key is used before its entry
        // is erased; in store mode part_bytes has no such key and the call does nothing.
        rec.part_bytes.erase(it->first);
        it = rec.info.parts.erase(it);
    }
    rec.info.finalize_body = b;
    assemble(rec);
    return ok(Json{{"meetingId", rec.info.meeting_id}, {"status", "COMPLETED"}});
}

// Settles where a client that was interrupted goes on: "finalized" means nothing is left to send,
// "upload" means continue after committedParts, and "restart" means begin again at part 1.
Outgoing ServiceState::resume(Recording& rec, const Incoming& in) {
    std::string problem;
    auto body = json_body(in, {"committedParts"}, problem);
    if (!body) return violation(400, "BAD_REQUEST", problem);
    if (!(*body)["committedParts"].is_number_unsigned()) {
        return violation(400, "BAD_REQUEST", "committedParts must be an unsigned integer");
    }
    auto committed = (*body)["committedParts"].get<std::uint64_t>();
    Json data;
    if (rec.info.finalized) {
        data["action"] = "finalized";
        return ok(data);
    }
    // The client may lag behind the stored parts but not be ahead. With five stored, 3 leads to
    // "upload" with parts 4 and 5 dropped, and 6 leads to "restart". A count of 0 on an
    // initialised upload is also "upload", with every part dropped.
    bool have_all = rec.info.upload_initialized && !rec.lost_code && committed <= rec.info.parts.size();
    for (std::uint64_t n = 1; have_all && n <= committed; ++n) have_all = rec.info.parts.count(static_cast<std::uint32_t>(n)) == 1;
    if (have_all) {
        // Parts past the client's count are dropped: the client sends them again.
        for (auto it = rec.info.parts.upper_bound(static_cast<std::uint32_t>(committed)); it != rec.info.parts.end();) {
            rec.part_bytes.erase(it->first);
            it = rec.info.parts.erase(it);
        }
        data["action"] = "upload";
    } else {
        // A restart leaves the upload initialised, so the client can send part 1 without another
        // init request.
        rec.info.upload_initialized = true;
        rec.info.parts.clear();
        rec.part_bytes.clear();
        rec.lost_code.reset();
        data["action"] = "restart";
    }
    if (!upload_address().empty()) data["uploadBaseUrl"] = upload_address();
    return ok(data);
}

// The token needs no second look: serve has matched it against the recording named in
// X-Meeting-Id. The answer is a bare object, not the envelope of the other JSON routes.
Outgoing ServiceState::audio_chunk(const Incoming& in, std::string_view) {
    auto header = [&](const char* name) -> std::optional<std::string> {
        auto it = in.headers.find(name);
        if (it == in.headers.end()) return std::nullopt;
        return it->second;
    };
    auto meeting = header("x-meeting-id");
    auto number_text = header("x-chunk-number");
    auto last = header("x-is-last-chunk");
    auto type = header("content-type");
    if (!meeting || !number_text || !last || !type) {
        return violation(400, "BAD_REQUEST", "an audio chunk needs X-Meeting-Id, X-Chunk-Number, X-Is-Last-Chunk and Content-Type");
    }
    auto number = decimal<std::uint32_t>(*number_text);
    if (!number || (*last != "true" && *last != "false") || *type != "application/octet-stream" || in.body.empty()) {
        return violation(400, "BAD_REQUEST", "malformed audio chunk headers or empty chunk");
    }
    auto* rec = find(*meeting);
    if (!rec) return error(404, "RECORDING_NOT_FOUND", "no such recording");
    // Keeps number, last flag and size in order of arrival. Numbers are not compared with earlier
    // chunks, so repeats and gaps show up in the list as they came.
    rec->info.audio_chunks.push_back(AudioChunkRecord{*number, *last == "true", *meeting, in.body.size()});
    return Outgoing{200, "{\"ok\":true}"};
}

// Only the two keys are checked; their values are stored as sent, and a later report replaces the
// earlier one.
Outgoing ServiceState::speech(Recording& rec, const Incoming& in) {
    std::string problem;
    auto body = json_body(in, {"participants", "self"}, problem);
    if (!body) return violation(400, "BAD_REQUEST", problem);
    rec.info.speech_report = *body;
    return ok();
}

// Makes a signed-in session without a poll: both tokens are valid on return.
SessionTokens ServiceState::create_session() {
    std::lock_guard lock(mutex_);
    SessionTokens tokens{new_token("at_"), new_token("rt_")};
    access_tokens_.insert(tokens.access_token);
    refresh_tokens_.insert(tokens.refresh_token);
    return tokens;
}

// The token stays in access_tokens_, and being in both sets is what makes serve answer
// TOKEN_EXPIRED instead of treating it as unknown.
void ServiceState::expire_access_token(std::string_view token) {
    std::lock_guard lock(mutex_);
    expired_tokens_.insert(std::string{token});
}

// Affects the tokens that exist now; those issued later, by a refresh for instance, are valid.
void ServiceState::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    expired_tokens_.insert(access_tokens_.begin(), access_tokens_.end());
}

// The next refresh with this token gets 401, while access tokens of the session go on working.
// Erasing by iterator allows the lookup by string_view without building a string.
void ServiceState::revoke_refresh_token(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = refresh_tokens_.find(token);
    if (it != refresh_tokens_.end()) refresh_tokens_.erase(it);
}

// Applies the same two sets as serve, for callers outside an exchange.
bool ServiceState::is_valid_access_token(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return access_tokens_.count(token) && !expired_tokens_.count(token);
}

// The tokens are valid from here on, even before the client polls for them. They are registered
// first because the last line moves them away.
void ServiceState::complete_sign_in(std::string id, SessionTokens tokens) {
    std::lock_guard lock(mutex_);
    access_tokens_.insert(tokens.access_token);
    refresh_tokens_.insert(tokens.refresh_token);
    sign_ins_[std::move(id)] = std::move(tokens);
}

void ServiceState::set_auto_sign_in(bool on) {
    std::lock_guard lock(mutex_);
    options_.auto_sign_in = on;
}

// Affects answers to later registrations; a client that has already been given the worker's
// address can go on sending chunks.
void ServiceState::set_live_audio(bool on) {
    std::lock_guard lock(mutex_);
    options_.live_audio = on;
}

// Queues the fault behind those already set for the route. A positive times is how many requests
// get it, a negative one keeps it in place, and zero queues nothing, which matters because
// take_fault would not remove an entry that starts at 0.
void ServiceState::script(Route route, Fault fault, int times) {
    if (times == 0) return;
    std::lock_guard lock(mutex_);
    faults_[route].push_back(ScriptedFault{std::move(fault), times});
}

void ServiceState::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Makes the service lose an upload: parts and finalize then get 404 with this code until
// init_upload or resume clears it. A recording that is already finalized keeps its result, and an
// unknown id is ignored.
void ServiceState::forget_upload(std::string_view meeting_id, std::string code) {
    std::lock_guard lock(mutex_);
    if (auto* rec = find(meeting_id)) {
        rec->lost_code = std::move(code);
        rec->info.parts.clear();
        rec->part_bytes.clear();
    }
}

// A snapshot, so the caller can go through it while further requests arrive.
std::vector<RequestRecord> ServiceState::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts every recorded request of the route, including refused and unanswered ones.
std::size_t ServiceState::count(Route route) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.route == route;
    return n;
}

std::vector<std::string> ServiceState::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

// Copies just the info of each recording; the bytes are fetched through assembled.
std::vector<RecordingRecord> ServiceState::recordings() const {
    std::lock_guard lock(mutex_);
    std::vector<RecordingRecord> out;
    for (const auto& [id, rec] : recordings_) out.push_back(rec.info);
    return out;
}

std::optional<RecordingRecord> ServiceState::recording(std::string_view meeting_id) const {
    std::lock_guard lock(mutex_);
    auto it = recordings_.find(meeting_id);
    if (it == recordings_.end()) return std::nullopt;
    return it->second.info;
}

// The finished file's bytes, from memory or read back from the store folder. None for an unknown
// id and until finalize has succeeded.
std::optional<std::string> ServiceState::assembled(std::string_view meeting_id) const {
    std::lock_guard lock(mutex_);
    auto it = recordings_.find(meeting_id);
    if (it == recordings_.end() || !it->second.info.finalized) return std::nullopt;
    if (it->second.assembled) return it->second.assembled;
    if (it->second.info.file) {
        std::ifstream in(*it->second.info.file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return std::nullopt;
}

// Starts a new observation period: requests and violations go, while recordings, tokens and
// scripted faults stay.
void ServiceState::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    violations_.clear();
}

// Makes a recording as create_recording does, but without a request, so create_body is not set.
// Its token can be read through recording, and a registration with the same clientStartId finds
// this recording instead of making another.
std::string ServiceState::add_recording(std::string client_start_id) {
    std::lock_guard lock(mutex_);
    std::string meeting_id = new_token("mtg_").substr(0, 20);
    Recording fresh;
    fresh.info.meeting_id = meeting_id;
    fresh.info.internal_token = new_token("rec_");
    fresh.info.client_start_id = std::move(client_start_id);
    recordings_.emplace(meeting_id, std::move(fresh));
    return meeting_id;
}

// Checking and removing happen under one lock, so of two connections presenting the same token
// only one gets true.
bool ServiceState::use_realtime_token(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = unused_realtime_tokens_.find(token);
    if (it == unused_realtime_tokens_.end()) return false;
    unused_realtime_tokens_.erase(it);
    return true;
}

// Counts down as take_fault does, with a single queue for all realtime connections.
std::optional<RealtimeFault> ServiceState::take_realtime_fault() {
    std::lock_guard lock(mutex_);
    if (realtime_faults_.empty()) return std::nullopt;
    auto& [fault, remaining] = realtime_faults_.front();
    RealtimeFault taken = fault;
    if (remaining > 0 && --remaining == 0) realtime_faults_.pop_front();
    return taken;
}

// Follows the rules of script: zero adds nothing, and a negative count stays at the front of the
// queue.
void ServiceState::script_realtime(RealtimeFault fault, int times) {
    if (times == 0) return;
    std::lock_guard lock(mutex_);
    realtime_faults_.emplace_back(std::move(fault), times);
}

// Each script goes to one caller, in the order given to set_scripts; once they are used up the
// result is none.
std::optional<ConnectionScript> ServiceState::take_script() {
    std::lock_guard lock(mutex_);
    if (scripts_.empty()) return std::nullopt;
    ConnectionScript script = std::move(scripts_.front());
    scripts_.pop_front();
    return script;
}

// Replaces scripts not yet taken instead of adding to them.
void ServiceState::set_scripts(std::vector<ConnectionScript> scripts) {
    std::lock_guard lock(mutex_);
    scripts_.assign(std::make_move_iterator(scripts.begin()), std::make_move_iterator(scripts.end()));
}

bool ServiceState::recogniser() const {
    std::lock_guard lock(mutex_);
    return options_.recogniser;
}

// Returns a copy and leaves the script in place, so several connections can get the same one,
// unlike with take_script.
std::optional<ConnectionScript> ServiceState::script_where_sound() const {
    std::lock_guard lock(mutex_);
    return script_where_sound_;
}

void ServiceState::set_script_where_sound(ConnectionScript script) {
    std::lock_guard lock(mutex_);
    script_where_sound_ = std::move(script);
}

void ServiceState::set_recogniser(bool on) {
    std::lock_guard lock(mutex_);
    options_.recogniser = on;
}

// The index stays valid because records are only added at the end and none is removed here.
std::size_t ServiceState::add_realtime(RealtimeRecord record) {
    std::lock_guard lock(mutex_);
    realtime_.push_back(std::move(record));
    return realtime_.size() - 1;
}

std::vector<RealtimeRecord> ServiceState::realtime_connections() const {
    std::lock_guard lock(mutex_);
    return realtime_;
}

// The locking way to add a violation, for callers outside handle; within an exchange mutex_ is
// already held.
void ServiceState::note_violation(std::string what) {
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(what));
}

void ServiceState::note_server_name(std::string name) {
    std::lock_guard lock(mutex_);
    server_names_.push_back(std::move(name));
}

std::vector<std::string> ServiceState::server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
}

}  // namespace tandrel::local_service
