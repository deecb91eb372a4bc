#include "live_transcript/bridge.hpp"

#include "diagnostics/capture.hpp"
#include "shell/headless/headless_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tandrel::live_transcript::bridge {
namespace {

using lines::Speaker;
using shared::TranscriptStatus;

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<shell::headless::HeadlessBackend>();
        backend = owned.get();
        shell::Context context;
        context.package.identifier = "com.tandrel.transcript-test";
        context.package.product_name = "Tandrel";
        auto built = shell::Builder().args({"tandrel"}).build(std::move(context), std::move(owned));
        ASSERT_TRUE(built.has_value()) << built.error().message;
        app.emplace(std::move(*built));
        ASSERT_TRUE(app->start({}).has_value());
        backend->pump();
        app->handle().manage(std::make_shared<LiveTranscripts>());
    }
    void TearDown() override {
        if (app) app->handle().cleanup_before_exit();
    }

    void open_main_window() {
        shell::WindowOptions options;
        options.label = "main";
        options.page = shell::RemotePage{"https://app.example/app"};
        ASSERT_TRUE(app->handle().create_window(std::move(options)).has_value());
        backend->pump();
    }

    shell::headless::HeadlessBackend* backend = nullptr;
    std::optional<shell::App> app;
};

TEST_F(Bridge, DesktopLiveTranscriptIsNullUntilARecordingStartsOne) {
    EXPECT_TRUE(desktop_live_transcript(app->handle()).is_null());

    auto first = new_shared("first-capture", nullptr, app->handle());
    app->handle().state<LiveTranscripts>().open(first);
    EXPECT_EQ(desktop_live_transcript(app->handle()).dump(),
              R"({"captureId":"first-capture","status":"connecting","names":"off","lines":[]})");

    // The next recording's transcript replaces it; the finished one stays readable until then.
    first->set_status(TranscriptStatus::Unavailable);
    EXPECT_EQ(desktop_live_transcript(app->handle())["status"], "unavailable");
    std::weak_ptr<shared::Shared> released = first;
    first.reset();
    app->handle().state<LiveTranscripts>().open(new_shared("second-capture", nullptr, app->handle()));
    EXPECT_EQ(desktop_live_transcript(app->handle())["captureId"], "second-capture");
    EXPECT_TRUE(released.expired());
}

TEST_F(Bridge, ChangesReachTheMainWindowOnly) {
    open_main_window();
    shell::WindowOptions other;
    other.label = "prompt";
    other.page = shell::RemotePage{"https://app.example/other"};
    ASSERT_TRUE(app->handle().create_window(std::move(other)).has_value());

    auto transcript = new_shared("cap", nullptr, app->handle());
    transcript->set_status(TranscriptStatus::Live);
    transcript->partial(Speaker::Them, "hello there", 100, 900);
    backend->pump();

    const auto events = backend->headless_window("main")->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "desktop-transcript");
    EXPECT_EQ(events[0].payload["status"], "live");
    EXPECT_EQ(events[0].payload["lines"], nlohmann::ordered_json::array());
    EXPECT_EQ(events[0].payload["removed"], nlohmann::ordered_json::array());
    EXPECT_EQ(events[1].payload["lines"][0]["text"], "hello there");
    EXPECT_TRUE(events[1].payload["lines"][0]["name"].is_null());
    EXPECT_EQ(events[1].payload["captureId"], "cap");
    // The page reads the update's keys in the order they are written.
    EXPECT_EQ(events[1].payload.dump().rfind(R"({"captureId":"cap","status":"live","names":)", 0), 0u)
        << events[1].payload.dump();
    EXPECT_TRUE(backend->headless_window("prompt")->events().empty());
}

TEST_F(Bridge, ClosedMainWindowMissesNothingThatASnapshotCannotGive) {
    open_main_window();
    ASSERT_TRUE(app->handle().window("main")->close().has_value());
    backend->pump();
    auto transcript = new_shared("cap", nullptr, app->handle());
    diagnostics::Capture capture;
    transcript->commit(Speaker::Me, "nobody hears me", 0, 500);
    // A window that is gone receives nothing, and that is no failure; the page reads the snapshot on load.
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(transcript->snapshot().lines.size(), 1u);
}

}  // namespace
}  // namespace tandrel::live_transcript::bridge
