#include "live_transcript/transcriber.hpp"

#include "diagnostics/diagnostics.hpp"

#include "live_transcript/api.hpp"
#include "runtime/clock.hpp"
#include "upload/meeting_id.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace tandrel::live_transcript {

namespace {

// How long the finishing waits for the lanes' last commits.
constexpr auto kLaneWait = std::chrono::seconds(15);

boost::asio::awaitable<void> finish_transcript(Transcriber transcriber) {
    auto clock = runtime::current_clock();
    const runtime::Instant deadline = clock->now() + kLaneWait;
    bool in_time = true;
    for (auto& handle : transcriber.handles) {
        if (!in_time) continue;
        const runtime::Duration left = std::max<runtime::Duration>(deadline - clock->now(), runtime::Duration::zero());
        auto joining = handle.join_for(left);
        // A lane that failed counts as ended; its error means nothing here.
        if (!co_await std::move(joining)) in_time = false;
    }
    if (!in_time) diagnostics::write("live transcript: the streams did not close in time");

    const std::optional<std::string> meeting_id = transcriber.meeting_id.get();
    if (!meeting_id) co_return;
    // The id goes into the request's path as it is: one that would change the request is never used.
    if (!upload::is_usable_meeting_id(*meeting_id)) {
        diagnostics::write("could not report who spoke when: the meeting id cannot be used in a request address");
        co_return;
    }
    auto body = api::report_body(transcriber.shared->self_speech(), transcriber.shared->participant_speech());
    auto reporting = api::report_speech(transcriber.api, *meeting_id, std::move(body));
    auto reported = co_await std::move(reporting);
    if (!reported) diagnostics::write("could not report who spoke when: {}", reported.error().text());
}

}  // namespace

boost::asio::awaitable<void> Transcriber::finish() && { return finish_transcript(std::move(*this)); }

}  // namespace tandrel::live_transcript
