/*
 * Checks what a request for access to speaker names does, on a simulated Mac with a headless app.
 * With trust already granted nothing happens; without it the first call shows the system prompt
 * and later calls open the accessibility pane instead. ASKED outlives a single test, so each one
 * starts by clearing it.
 */
#include "speakers/allow.hpp"

#include "browser_fixture.hpp"
#include "diagnostics/capture.hpp"
#include "shell/headless/headless_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::speakers {
namespace {

using ::testing::ElementsAre;

class AllowSpeakerNames : public testing::BrowserFixture {
protected:
    void SetUp() override {
        ASKED = false;
        auto owned = std::make_unique<shell::headless::HeadlessBackend>();
        backend = owned.get();
        shell::Context context;
        context.package.identifier = "com.tandrel.speakers-test";
        context.package.product_name = "Tandrel";
        auto built = shell::Builder().args({"tandrel"}).build(std::move(context), std::move(owned));
        ASSERT_TRUE(built.has_value()) << built.error().message;
        app.emplace(std::move(*built));
        ASSERT_TRUE(app->start({}).has_value());
        backend->pump();
    }
    // Runs even after a failed assertion in SetUp, when app may still be empty.
    void TearDown() override {
        if (app) app->handle().cleanup_before_exit();
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> urls;
        for (const auto& o : backend->opened()) urls.push_back(o.target);
        return urls;
    }

    // Borrowed: build took over the ownership, so this is good only as long as the app keeps its
    // backend.
    shell::headless::HeadlessBackend* backend = nullptr;
    std::optional<shell::App> app;
    diagnostics::Capture capture;
};

TEST_F(AllowSpeakerNames, TrustedDoesNothing) {
    desktop_allow_speaker_names(app->handle());
    desktop_allow_speaker_names(app->handle());
    EXPECT_EQ(ax->prompts_shown(), 0u);
    EXPECT_TRUE(opened().empty());
    // Calls made while trusted must not use up the prompt, which a later call without trust still
    // has to show first.
    EXPECT_FALSE(ASKED);
}

TEST_F(AllowSpeakerNames, ThePromptFirstThenTheAccessibilityPane) {
    ax->set_trusted(false);
    desktop_allow_speaker_names(app->handle());
    EXPECT_EQ(ax->prompts_shown(), 1u);
    EXPECT_TRUE(opened().empty());

    desktop_allow_speaker_names(app->handle());
    desktop_allow_speaker_names(app->handle());
    EXPECT_EQ(ax->prompts_shown(), 1u);
    EXPECT_THAT(opened(), ElementsAre(kAccessibilityPane, kAccessibilityPane));
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tandrel::speakers
