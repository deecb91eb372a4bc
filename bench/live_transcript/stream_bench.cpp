// Streams an hour of two-lane audio through the live transcript (feed, lanes, WebSocket) to the local
// service's realtime interface in scripted mode on loopback, as fast as the lanes take it, and prints one
// JSON line: media seconds, wall seconds, CPU seconds of the whole process (the service included, so the
// client's share is at most that) and CPU seconds per media second.
//
//   stream_bench [MINUTES]        (default 60)

#include "live_transcript/api.hpp"
#include "live_transcript/feed.hpp"
#include "live_transcript/session_config.hpp"
#include "live_transcript/shared.hpp"
#include "live_transcript/stream_source.hpp"
#include "live_transcript/websocket.hpp"

#include "auth/memory_token_store.hpp"
#include "local_service/local_service.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace tandrel;

namespace {

// Frames per second, not samples: a stereo second holds 96,000 floats. It must stay a multiple of
// the block length, here 100 blocks a second, or the last block of each second would run past the
// tone.
constexpr std::size_t kRate = 48'000;
constexpr std::size_t kBlockFrames = 480;  // 10 ms, as capture delivers it

// User plus system time of all the process's threads since it started. The total is cumulative, so
// a span is measured by subtracting an earlier reading.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One second of interleaved stereo that is replayed for each second of the run. A whole-number
// frequency completes whole cycles in it, so the replay joins without a jump.
std::vector<float> tone(float frequency) {
    std::vector<float> out(kRate * 2);
    for (std::size_t i = 0; i < kRate; ++i) {
        const float v = 0.3f * std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(i) / kRate);
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    return out;
}

// An utterance of four words every five seconds for the whole run.
local_service::ConnectionScript script(std::size_t seconds) {
    local_service::ConnectionScript out;
    // Adding to the start, rather than subtracting from the unsigned length, keeps very short runs
    // from wrapping around. For 60 seconds the starts are 1, 6 and so on up to 51; 56 is left out
    // because 56 + 4 is not below 60.
    for (std::size_t at = 1; at + 4 < seconds; at += 5) {
        const double s = static_cast<double>(at);
        out.push_back({{"one", s, s + 0.4}, {"two", s + 0.5, s + 0.9}, {"three", s + 1.0, s + 1.5}, {"four", s + 1.6, s + 2.0}});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t minutes = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 60;
    const std::size_t seconds = minutes * 60;

    local_service::LocalService service;
    // One script for each lane's connection; they are identical, so it doesn't matter which lane
    // connects first.
    service.set_scripts({script(seconds), script(seconds)});
    auto tokens = service.create_session();
    auto store = std::make_shared<auth::tokens::MemoryTokenStore>(auth::tokens::Tokens{tokens.access_token, tokens.refresh_token});
    auto api = std::make_shared<auth::api::ApiClient>(service.base_url(), store);
    auto [meeting_tx, meeting_rx] = runtime::watch<std::optional<std::string>>(std::nullopt);
    // Sent before either lane is spawned, so the token source has a meeting to find from the
    // start.
    meeting_tx.send(service.add_recording("bench"));

    runtime::Runtime rt;
    std::size_t published = 0;
    // The callback holds the counter by reference, so the counter has to outlive this object.
    auto shared = std::make_shared<live_transcript::shared::Shared>(
        "bench", nullptr, [&published](live_transcript::shared::TranscriptUpdate) { ++published; });
    auto connector = live_transcript::websocket::Connector::create();
    if (!connector) {
        fmt::print(stderr, "stream_bench: {}\n", connector.error().message);
        return 1;
    }
    std::shared_ptr<live_transcript::session::TokenSource> source =
        std::make_shared<live_transcript::api::MeetingTokens>(api, meeting_rx);
    const auto config = live_transcript::session::standard_config(service.realtime_url());
    // Each lane's task takes the receiving end and the feed below takes both sending ends, so
    // audio reaches a lane only through the feed.
    auto [me_tx, me_rx] = runtime::unbounded_channel<live_transcript::session::FeedItem>();
    auto [them_tx, them_rx] = runtime::unbounded_channel<live_transcript::session::FeedItem>();
    auto me = rt.spawn(live_transcript::session::stream_source(config, std::move(me_rx), source, shared,
                                                               live_transcript::lines::Speaker::Me, *connector));
    auto them = rt.spawn(live_transcript::session::stream_source(config, std::move(them_rx), source, shared,
                                                                 live_transcript::lines::Speaker::Them, *connector));
    live_transcript::TranscriptFeed feed(std::move(me_tx), std::move(them_tx));

    const auto mic = tone(440.0f);
    const auto call = tone(230.0f);
    // Both clocks start after the service and the tones are ready, which keeps that setup out of
    // the figures.
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    std::int64_t t = 0;
    for (std::size_t s = 0; s < seconds; ++s) {
        for (std::size_t at = 0; at < kRate; at += kBlockFrames) {
            // Offsets count frames while the vector counts floats, hence the doubling: the block
            // at frame 480 covers floats 960 to 1,919.
            const auto span = [&](const std::vector<float>& v) { return std::span<const float>(v).subspan(at * 2, kBlockFrames * 2); };
            feed.push(records::AudioSource::Mic, t, span(mic));
            feed.push(records::AudioSource::App, t, span(call));
            // Milliseconds, advanced only after both sources got their block, so the two lanes
            // share one timeline.
            t += 10;
        }
        // Keep no more than ten seconds in flight, as a live recording would.
        if (s % 10 == 9) {
            // Bytes each lane must have delivered by now, at 32,000 per second of audio. After
            // second index 19, twenty seconds have been pushed and 320,000 bytes, ten seconds,
            // must have arrived. At index 9 the amount is zero, so the wait is just for both
            // connections to exist.
            const std::uint64_t due = (s - 9) * 32'000;
            for (;;) {
                auto connections = service.realtime_connections();
                // The size is tested first because the list may still be short while the lanes
                // connect, and indexing it then would read past its end.
                if (connections.size() == 2 && connections[0].audio_bytes >= due && connections[1].audio_bytes >= due) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    // The feed is still alive during the joins below, so its lanes are closed explicitly to mark
    // the end of the audio.
    feed.lane(live_transcript::lines::Speaker::Me).close();
    feed.lane(live_transcript::lines::Speaker::Them).close();
    // Both tasks are joined before the clocks and counters are read, so the audio still queued at
    // closing is part of the measurement. A failed lane is reported on stderr and the totals still
    // follow.
    for (auto* lane : {&me, &them}) {
        auto ended = lane->join_blocking();
        if (!ended) fmt::print(stderr, "stream_bench: a lane failed: {}\n", ended.error().message);
    }
    const double cpu = cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double media = static_cast<double>(seconds);
    const auto connections = service.realtime_connections();
    std::uint64_t bytes = 0;
    for (const auto& c : connections) bytes += c.audio_bytes;
    // Doubled braces print as single ones. CPU time is divided by the recording's length, not by
    // the sum of both lanes: 18 CPU seconds for 3,600 media seconds gives 0.0050.
    fmt::print("{{\"media_seconds\":{:.0f},\"lanes\":2,\"wall_seconds\":{:.2f},\"cpu_seconds\":{:.2f},"
               "\"cpu_per_media_second\":{:.4f},\"pcm_bytes_received\":{},\"updates_published\":{}}}\n",
               media, wall, cpu, cpu / media, bytes, published);
    return 0;
}
