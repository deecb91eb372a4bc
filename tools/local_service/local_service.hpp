#pragma once

// Our loopback stand-in of the service's HTTP interface, started in-process by tests (and run as the program
// `local_service` by the demo). It listens on three loopback ports: the API (under base_url(), which ends in
// "/api"), the upload host (upload_base_url(), returned by init/resume so that parts and tails go there) and
// the live-audio worker (worker_url(), returned as "workerUrl" when live audio is on).
//
//   LocalService service;                                  // port 0: free ports, quiet, memory store
//   auto tokens = service.create_session();                // a signed-in user
//   ApiClient api(service.base_url(), store_holding(tokens));
//   service.script(Route::UploadPart, Fault::error(503, "BUSY", "try later"), 2);   // next two parts fail
//   ... run the code under test ...
//   EXPECT_TRUE(service.violations().empty());             // no request broke the protocol
//   auto rec = service.recording(meeting_id);              // parts, tails, heartbeats, assembled SHA-256
//
// What it checks on every request, answering 400 "BAD_REQUEST" (or 401 for credentials) and noting a
// violation: the credential kind of the route (the user's access token, or the recording's internal token
// for heartbeat, status and live audio), JSON bodies with exactly the route's keys in ascending byte order,
// the content type, part numbers (1..10000, decimal), part sizes (none over 8 MiB; at finalise every part but
// the last exactly 8,388,608 bytes), the finalise list against the stored parts and etags. At finalise it
// assembles the file from the parts and keeps it with its SHA-256 (in memory, or under the store folder).
//
// Sessions: access tokens can be expired (answered 401); POST "/auth/refresh" rotates both tokens and
// invalidates the old refresh token; an unknown refresh token is answered 401.
//
// Faults are scripted per route and consumed in order, one per request; a route without a scripted fault is
// served normally. Delays run on the service's clock (ServiceOptions::clock), so a virtual clock drives them.
//
// The realtime speech-to-text interface (path "/v1/speech-to-text/realtime" on the API port, ws or wss like the
// API): a connection is accepted only with a token the token route issued and nobody used before. It answers
// "session_started", takes the 16 kHz audio chunks and commits, and sends partial and committed transcripts
// with word timings: from a script per connection (for exact tests) or, with the recogniser on, recognised
// by pocketsphinx as the audio arrives. Faults are scripted per connection, in order of arrival.
//
// All methods are safe to call from any thread while the service runs.

#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::local_service {

inline constexpr std::uint64_t kPartSize = 8 * 1024 * 1024;

enum class Route {
    Refresh,          // POST /auth/refresh
    SignInPoll,       // GET  /auth/addon-session/{id}
    CreateRecording,  // POST /recordings
    InitUpload,       // POST /recordings/{id}/init-chunked-upload
    MarkStarted,      // POST /recordings/{id}/mark-recording-started
    UploadPart,       // POST /recordings/{id}/upload-chunk?partNumber=N   (upload host or API)
    UploadTail,       // PUT  /recordings/{id}/upload-tail?offset=O        (upload host or API)
    Heartbeat,        // PATCH /internal/recordings/{id}/heartbeat
    Status,           // PATCH /internal/recordings/{id}/status
    Finalize,         // POST /recordings/{id}/finalize-upload
    Resume,           // POST /recordings/{id}/resume-upload
    AudioChunk,       // POST /audio-chunk                                  (worker)
    LiveToken,        // POST /recordings/{id}/live-transcription-token
    Speech,           // PUT  /recordings/{id}/speech
    UpdateManifest,   // GET  /desktop/latest.json                          (data host: API port, outside "/api")
    UpdateArchive,    // GET  /desktop/archives/{name}                      (data host)
    Unknown,
};
std::string_view route_name(Route route);  // "refresh", "sign-in-poll", "create-recording", ...

// Which listener a request came in on.
enum class Listener { Api, Upload, Worker };

enum class AuthKind { None, User, Recording, Invalid };  // Invalid: a bearer token the service does not know

struct Fault {
    enum class Kind {
        Answer,        // answer `status` with `body` (any envelope, or text that is not JSON)
        Delay,         // wait `delay` on the service's clock, then serve normally
        Hang,          // read the request and never answer (the connection stays open until stop())
        DropMidBody,   // read the headers and part of the request body, then close the connection
        AnswerEarly,   // once the headers are read, answer `status` with `body` without reading the request
                       // body and close the connection (which resets it under a body still being sent)
        CutAnswer,     // serve normally but send only half the answer body, then close
        LoseAnswer,    // serve normally (a part is stored), then close without answering
        Trickle,       // serve normally, sending the body in `pieces` parts with `delay` before each (as
                       // chunks, without a Content-Length, when `unsized`)
        Tamper,        // serve normally with one byte in the middle of the body changed
    };
    Kind kind = Kind::Answer;
    std::uint16_t status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::nanoseconds delay{0};
    int pieces = 1;
    bool unsized = false;

    static Fault answer(std::uint16_t status, std::string body, std::string content_type = "application/json");
    static Fault success(nlohmann::json data, std::uint16_t status = 200);  // {"success":true,"data":...}
    static Fault error(std::uint16_t status, std::string code, std::string message);  // {"success":false,...}
    static Fault not_json(std::uint16_t status = 200);                     // an HTML page
    static Fault delay_by(std::chrono::nanoseconds delay);
    static Fault hang();
    static Fault drop_mid_body();
    static Fault answer_early(std::uint16_t status, std::string body);
    static Fault cut_answer();
    static Fault lose_answer();
    // A slow line: `pieces` parts of the body, each after `gap` on the service's clock.
    static Fault trickle(int pieces, std::chrono::nanoseconds gap);
    // The same with the body chunked and no Content-Length, so that its length shows only as it arrives.
    static Fault trickle_unsized(int pieces, std::chrono::nanoseconds gap);
    static Fault tamper();
    // Finalise answers: success with {"status":"FAILED","code":"RECORDING_TOO_SHORT"}, or {"status":"ERROR"}
    // with an optional code.
    static Fault too_short();
    static Fault finalize_error(std::optional<std::string> code = std::nullopt);
};

// How one connection of the realtime interface misbehaves.
struct RealtimeFault {
    enum class Kind {
        Refuse,          // answer the upgrade with 503
        Hang,            // read the upgrade and never answer it
        NoSessionStart,  // accept and never send "session_started"
        CloseAfter,      // start the session, then close it `after` later (service's clock)
        StopReading,     // start the session, then never read again (the client's writes back up)
        SendError,       // start the session, then send {"message_type": type, "error": text}
        IgnoreCommit,    // a commit from the client finalises nothing
        SlowReading,     // start the session, then read no faster than `bytes_per_second` (service's clock)
        GoSilent,        // start the session; after `audio_messages` audio chunks neither read nor send again,
                         // nor close: a peer gone without a word (pings are not answered either)
    };
    Kind kind = Kind::Refuse;
    std::chrono::nanoseconds after{0};
    std::string message_type;
    std::string error;
    std::uint64_t bytes_per_second = 0;
    std::size_t audio_messages = 0;

    static RealtimeFault refuse();
    static RealtimeFault hang();
    static RealtimeFault no_session_start();
    static RealtimeFault close_after(std::chrono::nanoseconds after);
    static RealtimeFault stop_reading();
    static RealtimeFault send_error(std::string message_type, std::string error);
    static RealtimeFault ignore_commit();
    static RealtimeFault slow_reading(std::uint64_t bytes_per_second);
    static RealtimeFault go_silent(std::size_t after_audio_messages);
    // The same fault behind a line no faster than `bytes_per_second` (service's clock). A service gone silent
    // there still has the line take the client's bytes at that rate, and nothing reads them as messages, so
    // not even a ping is answered: a relay whose service behind it has gone.
    RealtimeFault over_slow_line(std::uint64_t bytes_per_second) const;
};

// A connection's script: its utterances in order, each word with its times in seconds of the audio received
// on that connection. A word is heard (and shown in a partial) once that much audio has arrived; an utterance
// is committed once 1 s of audio has passed its last word (the service's silence threshold), or earlier on a
// commit from the client with the words heard so far.
struct ScriptedWord {
    std::string text;
    double start = 0;
    double end = 0;
};
using ScriptedUtterance = std::vector<ScriptedWord>;
using ConnectionScript = std::vector<ScriptedUtterance>;

// One connection attempt on the realtime interface.
struct RealtimeRecord {
    runtime::Instant at{};                 // on the service's clock
    std::string query;                     // the address's query as sent
    std::string token;
    bool token_accepted = false;           // issued by the token route and not used before
    bool accepted = false;                 // the WebSocket handshake was answered
    bool started = false;                  // "session_started" was sent
    std::size_t audio_messages = 0;
    std::uint64_t audio_bytes = 0;         // decoded PCM
    std::optional<std::int16_t> newest_first_sample;  // the first sample of the newest audio chunk
    std::size_t commits = 0;
    std::size_t pings = 0;                 // ping frames read, each answered with a pong
    bool client_closed = false;            // a close frame came from the client
    std::optional<runtime::Instant> ended_at;
    std::vector<std::string> sent;         // every message the service sent, in order
};

struct SessionTokens {
    std::string access_token;
    std::string refresh_token;
    friend bool operator==(const SessionTokens&, const SessionTokens&) = default;
};

struct TlsIdentity {
    std::string certificate_chain_pem;  // the server certificate, then any intermediates
    std::string private_key_pem;
};

struct ServiceOptions {
    std::string host = "127.0.0.1";     // loopback only; also the host written into the URLs
    std::uint16_t port = 0;             // API port; 0 picks a free one
    std::uint16_t upload_port = 0;
    std::uint16_t worker_port = 0;
    bool quiet = true;                  // false: one line per request on stderr
    std::optional<std::filesystem::path> store;  // keep parts and assembled files here (else in memory)
    std::optional<TlsIdentity> tls;     // serve https on all three ports
    std::shared_ptr<runtime::Clock> clock = runtime::real_clock();  // for Fault::delay_by
    bool upload_host = true;            // false: init answers {} and parts go to the API base
    bool live_audio = false;            // true: create answers "workerUrl" and progressive transcription
    bool auto_sign_in = false;          // true: any sign-in poll completes at once with a new session
    bool recogniser = false;            // true: realtime connections without a script are recognised
};

struct RequestRecord {
    Listener listener = Listener::Api;
    Route route = Route::Unknown;
    std::string method;
    std::string target;                          // path and query past the base path ("/api" for the API)
    std::map<std::string, std::string> headers;  // names in lower case
    AuthKind auth = AuthKind::None;
    std::string bearer;                          // the bearer token, when one was sent
    std::string body;
    std::uint16_t status = 0;                    // the status answered; 0 when none was sent
};

struct PartRecord {
    std::uint32_t number = 0;
    std::uint64_t size = 0;
    std::string etag;  // as answered, with its double quotes
};

struct TailRecord {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct AudioChunkRecord {
    std::uint32_t number = 0;
    bool last = false;
    std::string meeting_id;  // from "X-Meeting-Id"
    std::uint64_t size = 0;
};

struct RecordingRecord {
    std::string meeting_id;
    std::string internal_token;
    std::string client_start_id;
    nlohmann::ordered_json create_body;           // as sent
    bool upload_initialized = false;
    std::size_t init_count = 0;
    std::optional<std::string> recording_started_at;
    std::map<std::uint32_t, PartRecord> parts;    // stored parts, by number
    std::vector<TailRecord> tails;
    std::size_t heartbeats = 0;
    std::optional<std::string> status;            // from the status change, e.g. "UPLOADING"
    std::optional<std::string> ended_at;
    bool finalized = false;
    std::optional<nlohmann::ordered_json> finalize_body;
    std::uint64_t size = 0;                       // the assembled file's length
    std::string sha256;                           // its SHA-256, lower-case hex
    std::optional<std::filesystem::path> file;    // where it is kept, with a store folder
    std::vector<AudioChunkRecord> audio_chunks;
    std::optional<nlohmann::ordered_json> speech_report;
};

class LocalService {
public:
    explicit LocalService(ServiceOptions options = {});  // binds and starts serving; throws when it cannot bind
    ~LocalService();                                      // stop()
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    void stop();  // closes the listeners and every open connection (hung ones too)

    // Addresses without a trailing "/": "http://127.0.0.1:41234/api", "http://127.0.0.1:41235", ...
    std::string base_url() const;
    std::string upload_base_url() const;
    std::string worker_url() const;
    std::uint16_t port() const;

    // Sessions and sign-in.
    SessionTokens create_session();
    void expire_access_token(std::string_view access_token);  // that token is answered 401 from now on
    void expire_access_tokens();                              // every access token issued so far
    void revoke_refresh_token(std::string_view refresh_token);
    bool is_valid_access_token(std::string_view access_token) const;
    void complete_sign_in(std::string addon_session_id, SessionTokens tokens);
    void set_auto_sign_in(bool on);
    void set_live_audio(bool on);

    // Faults. times < 0 repeats the fault for every later request of the route.
    void script(Route route, Fault fault, int times = 1);
    void clear_faults();

    // The service loses a recording's chunked upload: parts and finalise are answered 404 with this code
    // until the upload is initialised again or resumed ("restart").
    void forget_upload(std::string_view meeting_id, std::string code = "MULTIPART_GONE");

    // Inspection.
    std::vector<RequestRecord> requests() const;
    std::size_t count(Route route) const;
    std::vector<std::string> violations() const;  // each a short sentence naming the request
    // With TLS: the host name each completed handshake named (SNI), "" for none, in order.
    std::vector<std::string> tls_server_names() const;
    std::vector<RecordingRecord> recordings() const;
    std::optional<RecordingRecord> recording(std::string_view meeting_id) const;
    std::optional<std::string> assembled(std::string_view meeting_id) const;  // the finalised file's bytes
    void clear_requests();

    // The data host's update files, served without credentials on the API port: the manifest at
    // "/desktop/latest.json" (404 until one is published) and archives under "/desktop/archives/".
    std::string update_manifest_url() const;
    void publish_update_manifest(std::string text);
    // Answers the archive's address.
    std::string publish_update_archive(const std::string& name, std::string bytes);

    // A recording as if a client had created it (tests of what follows the upload); answers its meeting id.
    std::string add_recording(std::string client_start_id);

    // The realtime interface. Scripts are taken one per started session, in order; a session past the last
    // script is recognised when the recogniser is on and silent otherwise.
    std::string realtime_url() const;  // "ws://127.0.0.1:41234" (wss with TLS), without the path
    void script_realtime(RealtimeFault fault, int times = 1);
    void set_scripts(std::vector<ConnectionScript> scripts);
    // One script for every session past the scripted ones, of which each connection hears only the
    // utterances whose first word it received with sound under it (above -30 dBFS): the two lanes of a
    // recording share it, and each hears its own side as a recogniser would.
    void set_script_where_sound(ConnectionScript script);
    void set_recogniser(bool on);
    std::vector<RealtimeRecord> realtime_connections() const;

    // Exchanges the service is reading, serving or answering right now; one that waits on purpose (a
    // scripted delay or hang) does not count. Tests that drive virtual time move it only while this is 0,
    // so that no request in flight sees time pass that its bytes did not take.
    std::size_t busy_exchanges() const;
    // Exchanges read and waiting on purpose (a scripted delay or hang): a client's requests in flight
    // beyond these are on their way between it and the service.
    std::size_t held_exchanges() const;
    // Answer bytes written so far on every listener (heads included); a client that has read them all has
    // caught up with the service.
    std::uint64_t answered_bytes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A CA made for one test run, and server identities it signs. Names are DNS names or IP literals
// ("127.0.0.1", "localhost"); they go into the certificate's subject alternative names.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();  // throws when OpenSSL cannot make a key (a broken invariant)
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& certificate_pem() const;
    // `expired`: valid until a day ago.
    TlsIdentity issue(const std::vector<std::string>& names, bool expired = false) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::local_service
