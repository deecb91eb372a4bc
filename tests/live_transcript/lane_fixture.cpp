#include "lane_fixture.hpp"

#include "common/uuid.hpp"
#include "testing/drive.hpp"

#include <fmt/format.h>

#include <thread>

namespace tandrel::live_transcript::testing {

std::size_t count(const diagnostics::Capture& capture, std::string_view needle) {
    std::size_t found = 0;
    for (const auto& line : capture.lines()) found += line.find(needle) != std::string::npos;
    return found;
}

::testing::AssertionResult lasted(double measured, double expected, double slack) {
    if (measured >= expected - 1e-6 && measured < expected + slack) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << measured << " s where " << expected << " s were expected";
}

pcm::PcmFrame frame_at(std::int64_t start_ms, std::int16_t value, std::size_t bytes) {
    pcm::PcmFrame frame;
    frame.start_ms = start_ms;
    frame.bytes.resize(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        frame.bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xff);
        frame.bytes[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
    }
    return frame;
}

boost::asio::awaitable<session::TokenResult> TimedTokens::token() {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(runtime::current_clock()->now());
    }
    auto inner = inner_;
    auto asking = inner->token();
    co_return co_await std::move(asking);
}

std::vector<runtime::Instant> TimedTokens::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

namespace {

local_service::ServiceOptions on_clock(local_service::ServiceOptions options,
                                       const std::shared_ptr<runtime::VirtualClock>& clock) {
    options.clock = clock;
    return options;
}

}  // namespace

LaneFixture::LaneFixture(local_service::ServiceOptions options)
    : service(std::make_unique<local_service::LocalService>(on_clock(std::move(options), clock))),
      rt(std::make_unique<runtime::Runtime>(clock)) {
    auto session = service->create_session();
    EXPECT_TRUE(store->save({session.access_token, session.refresh_token}));
    api = std::make_shared<auth::api::ApiClient>(service->base_url(), store);
    auto [tx, rx] = runtime::watch<std::optional<std::string>>(std::nullopt);
    meeting_sender = std::move(tx);
    meeting_receiver = std::move(rx);
    shared = std::make_shared<shared::Shared>("capture-1", timeline, publisher.publisher());
    auto made = websocket::Connector::create();
    EXPECT_TRUE(made.has_value());
    if (made) connector = *made;
    started = clock->now();
}

void LaneFixture::TearDown() {
    rt->shutdown();
    service->stop();
}

session::SessionConfig LaneFixture::config() const { return session::standard_config(service->realtime_url()); }

std::shared_ptr<session::TokenSource> LaneFixture::meeting_tokens() const {
    return std::make_shared<api::MeetingTokens>(api, meeting_receiver);
}

LaneFixture::StartedLane LaneFixture::start_lane(lines::Speaker speaker, std::shared_ptr<session::TokenSource> tokens,
                                                 std::optional<session::SessionConfig> chosen) {
    auto [sender, receiver] = runtime::unbounded_channel<session::FeedItem>();
    if (!tokens) tokens = meeting_tokens();
    auto task = rt->spawn(session::stream_source(chosen.value_or(config()), std::move(receiver), std::move(tokens),
                                                 shared, speaker, connector));
    return StartedLane{std::move(sender), std::move(task)};
}

std::string LaneFixture::publish_meeting() {
    auto id = service->add_recording(Uuid::random_v4().to_string());
    meeting_sender.send(id);
    return id;
}

bool LaneFixture::quiet() const {
    for (int look = 0; look < 3; ++look) {
        if (service->busy_exchanges() != 0) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    return service->busy_exchanges() == 0;
}

bool LaneFixture::settled() const {
    return api->http().requests_in_flight() == 0 && connector->opening() == 0 && quiet() &&
           api->http().requests_in_flight() == 0 && connector->opening() == 0;
}

bool LaneFixture::drive_until(const std::function<bool()>& done, std::chrono::nanoseconds step,
                              std::chrono::milliseconds real_limit) {
    return tandrel::testing::drive_until(*clock, [this] { return quiet(); }, done, step, real_limit);
}

bool LaneFixture::step_parked(std::chrono::nanoseconds step, std::chrono::milliseconds real_limit) {
    if (!runtime::wait_until([&] { return clock->pending_timers() > 0 && quiet(); }, real_limit)) return false;
    clock->advance(step);
    return true;
}

bool LaneFixture::step_until(const std::function<bool()>& done, std::chrono::nanoseconds step,
                             std::chrono::milliseconds real_limit, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + real_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        if (!runtime::wait_until([&] { return done() || (clock->pending_timers() > 0 && (!ready || ready()) && quiet()); },
                                 std::chrono::milliseconds(200))) {
            continue;
        }
        if (done()) return true;
        clock->advance(step);
    }
    return true;
}

double LaneFixture::seconds_since_start(runtime::Instant at) const {
    return std::chrono::duration<double>(at - started).count();
}

}  // namespace tandrel::live_transcript::testing
