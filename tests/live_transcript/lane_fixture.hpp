#pragma once

// What the tests of the streaming lanes share: the loopback service on a virtual clock, a signed-in API
// client, the recording's meeting id channel and transcript, and lanes started against the service.

#include "live_transcript/api.hpp"
#include "live_transcript/feed_item.hpp"
#include "live_transcript/shared.hpp"
#include "live_transcript/stream_source.hpp"
#include "live_transcript/websocket.hpp"
#include "recording_publisher.hpp"

#include "auth/api_client.hpp"
#include "diagnostics/capture.hpp"
#include "auth/memory_token_store.hpp"
#include "local_service/local_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::live_transcript::testing {

// How many captured diagnostic lines contain `needle`.
std::size_t count(const diagnostics::Capture& capture, std::string_view needle);

// Virtual time never runs short, but real sockets let it run on a little while their bytes move: a span
// measured against virtual time is at least the expected one and less than 0.75 s longer (less than any step
// of the back-off, so a wrong delay still shows).
// Where several exchanges with the service lie inside the span, `slack` says how much longer it may run.
::testing::AssertionResult lasted(double measured, double expected, double slack = 0.75);

// A full 100 ms frame whose samples all hold `value`.
pcm::PcmFrame frame_at(std::int64_t start_ms, std::int16_t value = 1000, std::size_t bytes = 3200);

// Records when each token was asked for (on the virtual clock) and passes the call on.
class TimedTokens final : public session::TokenSource {
public:
    explicit TimedTokens(std::shared_ptr<session::TokenSource> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<session::TokenResult> token() override;
    std::vector<runtime::Instant> calls() const;

private:
    std::shared_ptr<session::TokenSource> inner_;
    mutable std::mutex mutex_;
    std::vector<runtime::Instant> calls_;
};

class LaneFixture : public ::testing::Test {
protected:
    explicit LaneFixture(local_service::ServiceOptions options = {});
    void TearDown() override;

    struct StartedLane {
        runtime::Sender<session::FeedItem> items;
        runtime::JoinHandle<void> task;
    };
    // One lane task against the service, with the recording's token source (or `tokens`).
    StartedLane start_lane(lines::Speaker speaker, std::shared_ptr<session::TokenSource> tokens = nullptr,
                           std::optional<session::SessionConfig> config = std::nullopt);

    // The service knows the recording; its id goes on the meeting-id channel.
    std::string publish_meeting();

    session::SessionConfig config() const;
    std::shared_ptr<session::TokenSource> meeting_tokens() const;

    // True when the service has no exchange in progress (looked at a few times, a little apart).
    bool quiet() const;
    // quiet(), and no token request nor connection on its way from the lanes' side either: for tests whose
    // service answers everything at once, so that no step of time falls into a handshake.
    bool settled() const;
    // Moves virtual time on in steps while the service is quiet until `done` (polled in real time).
    bool drive_until(const std::function<bool()>& done, std::chrono::nanoseconds step = std::chrono::milliseconds(100),
                     std::chrono::milliseconds real_limit = std::chrono::seconds(60));
    // Moves virtual time on by `step` once the service is quiet and something waits on the clock (the lanes sit
    // in a wait of theirs); false when nothing came to wait within the real-time limit.
    bool step_parked(std::chrono::nanoseconds step = std::chrono::milliseconds(100),
                     std::chrono::milliseconds real_limit = std::chrono::seconds(10));
    // step_parked until `done`; with `ready`, time moves only while it holds too (a test that knows what the
    // lanes are doing on the wire, such as a connection not yet made, says so there).
    bool step_until(const std::function<bool()>& done, std::chrono::nanoseconds step = std::chrono::milliseconds(100),
                    std::chrono::milliseconds real_limit = std::chrono::seconds(60),
                    const std::function<bool()>& ready = nullptr);
    runtime::Duration since_start() const { return clock->now() - started; }
    double seconds_since_start(runtime::Instant at) const;

    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    std::unique_ptr<local_service::LocalService> service;
    std::unique_ptr<runtime::Runtime> rt;
    std::shared_ptr<auth::tokens::MemoryTokenStore> store = std::make_shared<auth::tokens::MemoryTokenStore>();
    std::shared_ptr<auth::api::ApiClient> api;
    runtime::WatchSender<std::optional<std::string>> meeting_sender;
    runtime::WatchReceiver<std::optional<std::string>> meeting_receiver;
    std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline =
        std::make_shared<speakers::timeline::SpeakerTimeline>();
    RecordingPublisher publisher;
    std::shared_ptr<shared::Shared> shared;
    std::shared_ptr<websocket::Connector> connector;
    runtime::Instant started;
};

}  // namespace tandrel::live_transcript::testing
