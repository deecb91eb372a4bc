#include "live_transcript/backlog.hpp"
#include "live_transcript/websocket.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace tandrel::live_transcript::session {
namespace {

FeedItem audio(std::int64_t start_ms, std::size_t bytes = 3200) {
    pcm::PcmFrame frame;
    frame.start_ms = start_ms;
    frame.bytes.assign(bytes, 0);
    return FeedItem::audio(std::move(frame));
}

TEST(Backlog, KeepsTheNewestThirtySecondsOfAudio) {
    Backlog backlog(30'000);
    backlog.take(FeedItem::commit());
    for (int i = 0; i < 300; ++i) backlog.take(audio(i * 100));
    // Exactly 30,000 ms is allowed: nothing is dropped, not even the commit in front.
    EXPECT_EQ(backlog.size(), 301u);
    EXPECT_EQ(backlog.queued_ms(), 30'000);

    // The 301st frame drops the oldest audio, and the commit older than what is kept goes with it.
    backlog.take(audio(30'000));
    EXPECT_EQ(backlog.size(), 300u);
    EXPECT_EQ(backlog.queued_ms(), 30'000);
    ASSERT_NE(backlog.items().front().frame(), nullptr);
    EXPECT_EQ(backlog.items().front().frame()->start_ms, 100);
    EXPECT_EQ(backlog.items().back().frame()->start_ms, 30'000);
}

TEST(Backlog, CountsShortFramesByTheirLengthAndCommitsAsNothing) {
    Backlog backlog(1'000);
    backlog.take(audio(0, 31));     // under 1 ms
    backlog.take(audio(0, 1'000));  // 31 ms
    backlog.take(FeedItem::commit());
    EXPECT_EQ(backlog.queued_ms(), 31);
    auto first = backlog.pop();
    ASSERT_TRUE(first && first->frame());
    EXPECT_EQ(first->frame()->bytes.size(), 31u);
    backlog.pop();
    EXPECT_EQ(backlog.queued_ms(), 0);
    auto last = backlog.pop();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->is_commit());
    EXPECT_FALSE(backlog.pop());
}

TEST(Connector, RefusesAddressesItMustNotUseAndNeverQuotesThem) {
    auto connector = websocket::Connector::create();
    ASSERT_TRUE(connector.has_value());
    runtime::Runtime rt;
    struct Case {
        std::string address;
        std::string error;
    };
    const std::vector<Case> cases{
        {"ws://speech.example/v1/speech-to-text/realtime?token=secret", "the service address must be wss unless the service runs on this computer"},
        {"https://speech.example/v1?token=secret", "the service address must be wss"},
        {"wss://user:secret@speech.example/v1", "the service address must not carry credentials"},
        {"not an address token=secret", "the service address is not valid"},
    };
    for (const auto& c : cases) {
        auto opened = rt.block_on((*connector)->open(c.address, std::chrono::seconds(1)));
        ASSERT_FALSE(opened.has_value()) << c.address;
        EXPECT_EQ(opened.error().message, c.error);
        EXPECT_EQ(opened.error().message.find("secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace tandrel::live_transcript::session
