#pragma once

// What the recording session's tests share: a headless application on a virtual clock with the
// recorder installed as start-up installs it, the loopback service with a signed-in session, a simulated
// host playing a Zoom call (a small window, so that encoding stays quick), detection of who holds the
// microphone, and a recording desktop that remembers what the tray, prompt, nub and dock were asked.
//
// Time moves only when the test says so, in 10 ms steps, and only while the service has no exchange in
// progress; each step delivers the simulated media that became due and runs the main thread's work.

#include "auth/api_client.hpp"
#include "auth/memory_token_store.hpp"
#include "detection/poller.hpp"
#include "diagnostics/capture.hpp"
#include "local_service/local_service.hpp"
#include "platform/sim/host.hpp"
#include "recorder/desktop.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::recorder::testing {

inline constexpr const char* kZoom = "us.zoom.xos";
inline constexpr std::int32_t kZoomPid = 700;
inline constexpr std::uint32_t kZoomWindow = 41;

// How many captured diagnostic lines contain `needle`.
std::size_t count_lines(const diagnostics::Capture& capture, std::string_view needle);

class SessionFixture : public ::testing::Test {
public:
    // `shutdown_limit` replaces the shell's own, for a test that lets the program end as a process.
    explicit SessionFixture(runtime::Duration shutdown_limit = shell::kShutdownLimit);
    ~SessionFixture() override;

    shell::AppHandle app() const { return app_->handle(); }

    // Moves virtual time on by `span` in 10 ms steps.
    void advance(std::chrono::nanoseconds span);
    // Moves time on until `done`, at most `limit` of virtual time; answers done().
    bool advance_until(const std::function<bool()>& done, std::chrono::nanoseconds limit = std::chrono::seconds(600));
    // Runs a task on the application's runtime, moving time on until it ends.
    template <typename T>
    T run(runtime::Task<T> task);

    // Emits "record-requested" as the prompt does.
    void request_recording(const std::string& app_id, const std::string& kind);
    // The calls the recording desktop was asked, and the "desktop-capture" payloads the main page got.
    std::vector<std::string> desktop_calls() const { return desktop->calls(); }
    std::vector<nlohmann::ordered_json> page_events(const std::string& event) const;
    bool recording_live() const;
    std::vector<std::filesystem::path> recordings_files() const;
    std::filesystem::path recordings_dir() const;
    std::filesystem::path playback_dir() const;
    // The call application lets go of the microphone / takes it again / quits.
    void mic_free() { (*host)->stop_input(kZoomPid); }
    void mic_taken() { (*host)->start_input(kZoomPid); }

    std::shared_ptr<runtime::VirtualClock> clock;
    tandrel::testing::TempDir dir;
    std::unique_ptr<local_service::LocalService> service;
    std::shared_ptr<auth::tokens::MemoryTokenStore> store = std::make_shared<auth::tokens::MemoryTokenStore>();
    std::optional<platform::sim::ScopedHost> host;
    std::shared_ptr<runtime::Runtime> rt;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::optional<detection::poller::PollerHandle> poller;
    shell::headless::HeadlessBackend* backend = nullptr;
    std::optional<shell::App> app_;

    // One step of virtual time, once the service is quiet.
    void step(std::chrono::nanoseconds by = std::chrono::milliseconds(10));

private:
    bool quiet() const;
};

template <typename T>
T SessionFixture::run(runtime::Task<T> task) {
    auto handle = rt->spawn(std::move(task));
    EXPECT_TRUE(advance_until([&] { return handle.is_finished(); }));
    auto result = handle.join_blocking();
    if (!result) ADD_FAILURE() << result.error().message;
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tandrel::recorder::testing
