#pragma once

// The two tasks that run beside a recording's upload: the heartbeat, which tells the service every
// heartbeat_every that this desktop still works on the recording, and the live-audio sender, which passes
// the engine's audio chunks on to the recording's worker while the recording runs. Neither touches the
// journal; each holds its own copies of the texts it needs.

#include "auth/api_client.hpp"
#include "records/audio_chunk.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "upload/policy.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tandrel::upload::uploader {

// Heartbeats at once and then every `every`, one at a time, until the service answers 401, 403 or 404
// ("the server rejected the heartbeat for {id}"); other answers and transport failures change nothing.
boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<auth::api::ApiClient> api, std::string meeting_id,
                                            std::string recording_token, Duration every);

struct LiveAudioTarget {
    std::string worker_url;
    std::string meeting_id;
    std::string recording_token;  // never logged
};

// Sends every chunk, in order, until the channel is closed and drained. A chunk that still fails after its
// retries is reported ("could not send live audio chunk {n}: {error}") and dropped.
boost::asio::awaitable<void> send_live_audio(std::shared_ptr<auth::api::ApiClient> api, LiveAudioTarget target,
                                             Duration first_backoff, Duration max_backoff,
                                             std::uint32_t chunk_attempts,
                                             runtime::Receiver<records::AudioChunk> chunks);

// Owns the heartbeat task: stopping it, or dropping the guard, aborts the task.
class HeartbeatGuard {
public:
    HeartbeatGuard() = default;
    explicit HeartbeatGuard(runtime::JoinHandle<void> task) : task_(std::move(task)) {}
    HeartbeatGuard(HeartbeatGuard&&) noexcept = default;
    HeartbeatGuard& operator=(HeartbeatGuard&& other) noexcept {
        if (this != &other) {
            stop();
            task_ = std::move(other.task_);
        }
        return *this;
    }
    HeartbeatGuard(const HeartbeatGuard&) = delete;
    HeartbeatGuard& operator=(const HeartbeatGuard&) = delete;
    ~HeartbeatGuard() { stop(); }

    void stop() {
        task_.abort();
        task_ = {};
    }

private:
    runtime::JoinHandle<void> task_;
};

}  // namespace tandrel::upload::uploader
