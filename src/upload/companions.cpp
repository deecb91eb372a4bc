/*
 * Two endless loops, each suspended until it has work: one waits on a timer, the other on a
 * channel. They return nothing to a caller, so a failed request is at most logged and cannot fail
 * the upload. The heartbeat loop ends on a rejection, the audio loop when its channel yields no
 * more chunks.
 */
#include "upload/companions.hpp"

#include "runtime/time.hpp"
#include "upload/protocol.hpp"
#include "upload/retry.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tandrel::upload::uploader {

using records::AudioChunk;

boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<auth::api::ApiClient> api, std::string meeting_id,
                                            std::string recording_token, Duration every) {
    // An interval never bursts: firings that fell due during a slow request come one after the other,
    // so no two heartbeats are ever in flight together.
    auto beats = runtime::interval(every);
    for (;;) {
        co_await beats.tick();
        const protocol::HeartbeatAnswer answer = co_await protocol::heartbeat(*api, meeting_id, recording_token);
        if (answer == protocol::HeartbeatAnswer::Rejected) {
            diagnostics::write("the server rejected the heartbeat for {}", meeting_id);
            co_return;
        }
    }
}

boost::asio::awaitable<void> send_live_audio(std::shared_ptr<auth::api::ApiClient> api, LiveAudioTarget target,
                                             Duration first_backoff, Duration max_backoff,
                                             std::uint32_t chunk_attempts,
                                             runtime::Receiver<records::AudioChunk> chunks) {
    for (;;) {
        std::optional<records::AudioChunk> received = co_await chunks.recv();
        if (!received) co_return;
        // Shared ownership lets copies of send_once use one audio buffer. The target can be
        // captured by reference because it lives in this coroutine's frame, which stays until the
        // awaited retries are over.
        auto chunk = std::make_shared<const records::AudioChunk>(std::move(*received));
        auto send_once = [api, &target, chunk] {
            return protocol::upload_audio_chunk(*api, target.worker_url, target.meeting_id, target.recording_token,
                                                *chunk);
        };
        // The next chunk is received only after this one was sent or given up, which keeps the
        // order; meanwhile later chunks wait in the channel.
        auto sent = co_await protocol::with_retries<void>(first_backoff, max_backoff, chunk_attempts, send_once);
        if (!sent) diagnostics::write("could not send live audio chunk {}: {}", chunk->number, sent.error().text());
    }
}

}  // namespace tandrel::upload::uploader
