#pragma once

// The service's model behind the listeners: sessions, sign-ins, recordings and their parts, the scripted
// faults and the record of every request. Pure logic, no I/O; every method locks the one mutex.

#include "common/json_parse.hpp"
#include "local_service/local_service.hpp"

#include <deque>
#include <mutex>
#include <set>

namespace tandrel::local_service {

struct Incoming {
    Listener listener = Listener::Api;
    std::string method;
    std::string target;  // path and query past the listener's base path ("/api" on the API listener)
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct Outgoing {
    std::uint16_t status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// Which route a request names; `path` is the target without its query, past the listener's prefix.
Route classify(std::string_view method, std::string_view path);
// The same for a path on the API port outside its base path (the data host's files).
Route classify_data(std::string_view method, std::string_view path);

class ServiceState {
public:
    explicit ServiceState(const ServiceOptions& options);

    void set_addresses(std::string base, std::string upload, std::string worker);
    std::string base_url() const;
    std::string upload_base_url() const;
    std::string worker_url() const;

    std::optional<Fault> take_fault(Route route);
    // Serves one request and notes it; `fault_answer` replaces the normal answer (the request is still noted).
    // `answered` false: the answer is computed (a part is stored) but will not be sent.
    Outgoing handle(const Incoming& in, Route route, const std::optional<Outgoing>& fault_answer,
                    bool answered = true);
    // Notes a request that got no answer (a hang, a dropped connection, a lost answer).
    void note_unanswered(const Incoming& in, Route route);
    // The status actually sent for the request noted last on this route.
    void log_line(const Incoming& in, std::uint16_t status) const;

    // The in-process API of LocalService.
    SessionTokens create_session();
    void expire_access_token(std::string_view token);
    void expire_access_tokens();
    void revoke_refresh_token(std::string_view token);
    bool is_valid_access_token(std::string_view token) const;
    void complete_sign_in(std::string id, SessionTokens tokens);
    void set_auto_sign_in(bool on);
    void set_live_audio(bool on);
    void script(Route route, Fault fault, int times);
    void publish_update_manifest(std::string text);
    void publish_update_archive(const std::string& name, std::string bytes);
    void clear_faults();
    void forget_upload(std::string_view meeting_id, std::string code);
    std::vector<RequestRecord> requests() const;
    std::size_t count(Route route) const;
    std::vector<std::string> violations() const;
    std::vector<RecordingRecord> recordings() const;
    std::optional<RecordingRecord> recording(std::string_view meeting_id) const;
    std::optional<std::string> assembled(std::string_view meeting_id) const;
    void clear_requests();
    std::string add_recording(std::string client_start_id);

    // The realtime interface's bookkeeping.
    bool use_realtime_token(std::string_view token);  // true once for each issued token
    std::optional<RealtimeFault> take_realtime_fault();
    void script_realtime(RealtimeFault fault, int times);
    std::optional<ConnectionScript> take_script();
    void set_scripts(std::vector<ConnectionScript> scripts);
    std::optional<ConnectionScript> script_where_sound() const;
    void set_script_where_sound(ConnectionScript script);
    bool recogniser() const;
    void set_recogniser(bool on);
    std::size_t add_realtime(RealtimeRecord record);  // its index
    template <typename Change>
    void update_realtime(std::size_t index, Change change) {
        std::lock_guard lock(mutex_);
        change(realtime_[index]);
    }
    std::vector<RealtimeRecord> realtime_connections() const;
    void note_violation(std::string what);
    void note_server_name(std::string name);
    std::vector<std::string> server_names() const;
    bool quiet() const { return options_.quiet; }

private:
    struct Recording {
        RecordingRecord info;
        std::map<std::uint32_t, std::string> part_bytes;  // without a store folder
        std::optional<std::string> lost_code;              // the chunked upload was forgotten
        std::optional<std::string> assembled;              // without a store folder
    };
    struct ScriptedFault {
        Fault fault;
        int remaining;  // < 0: for ever
    };

    Outgoing serve(const Incoming& in, Route route, RequestRecord& record);
    Outgoing refresh(const Incoming& in);
    Outgoing sign_in_poll(std::string_view id);
    Outgoing create_recording(const Incoming& in);
    Outgoing init_upload(Recording& rec, const Incoming& in);
    Outgoing mark_started(Recording& rec, const Incoming& in);
    Outgoing upload_part(Recording& rec, const Incoming& in, std::string_view query);
    Outgoing upload_tail(Recording& rec, const Incoming& in, std::string_view query);
    Outgoing set_status(Recording& rec, const Incoming& in);
    Outgoing finalize(Recording& rec, const Incoming& in);
    Outgoing resume(Recording& rec, const Incoming& in);
    Outgoing audio_chunk(const Incoming& in, std::string_view bearer);
    Outgoing speech(Recording& rec, const Incoming& in);

    Outgoing violation(std::uint16_t status, std::string code, std::string what);
    std::optional<json::Json> json_body(const Incoming& in, const std::vector<std::string_view>& keys,
                                        std::string& problem) const;
    std::string new_token(std::string_view prefix);
    Recording* find(std::string_view meeting_id);
    std::string store_part(Recording& rec, std::uint32_t number, std::string bytes);
    void assemble(Recording& rec);
    std::string upload_address() const;

    ServiceOptions options_;
    mutable std::mutex mutex_;
    std::string base_url_, upload_url_, worker_url_;
    std::set<std::string, std::less<>> access_tokens_, expired_tokens_, refresh_tokens_;
    std::map<std::string, SessionTokens, std::less<>> sign_ins_;
    std::map<Route, std::deque<ScriptedFault>> faults_;
    std::optional<std::string> update_manifest_;
    std::map<std::string, std::string, std::less<>> update_archives_;
    std::map<std::string, Recording, std::less<>> recordings_;  // by meeting id
    std::vector<RequestRecord> requests_;
    std::vector<std::string> violations_;
    std::vector<std::string> server_names_;
    std::set<std::string, std::less<>> unused_realtime_tokens_;
    std::deque<std::pair<RealtimeFault, int>> realtime_faults_;  // with how many more times; < 0: for ever
    std::deque<ConnectionScript> scripts_;
    std::optional<ConnectionScript> script_where_sound_;
    std::vector<RealtimeRecord> realtime_;
    std::uint64_t counter_ = 0;
    std::string current_;  // "METHOD target" of the request being served, for violation texts
};

}  // namespace tandrel::local_service
