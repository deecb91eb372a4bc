#pragma once

// One recording of the simulated call, made the way the program makes it: a headless application with the
// recorder installed, a "record-requested" event for the call application, the recording session doing
// the rest (claim, files, pipeline, capture, journal, the upload while the file grows, stop, finish,
// playback copy, the wait for the upload), and a stop command after the planned time.
// The simulated host runs on a virtual clock that this driver advances in 10 ms steps, as fast as the
// encoder keeps up; the upload talks to the service over real loopback sockets meanwhile.

#include "auth/api_client.hpp"
#include "auth/tokens.hpp"
#include "echo_meter.hpp"
#include "platform/sim/host.hpp"
#include "recorder/kind.hpp"
#include "runtime/clock.hpp"
#include "upload/outcome.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::demo {

struct RecordingPlan {
    std::string app_id;
    records::RecordingKind kind = records::RecordingKind::Video;
    double seconds = 0;
    std::filesystem::path data_home;  // the application's data folder is made below it
};

struct RecordingContext {
    std::shared_ptr<runtime::VirtualClock> clock;
    platform::sim::Host& host;
    std::shared_ptr<auth::api::ApiClient> api;
    std::shared_ptr<auth::tokens::TokenStore> tokens;
    std::shared_ptr<EchoMeter> meter;
    // Called once capture has run for the planned time, before it stops, with the client start id.
    std::function<void(const std::string& client_start_id)> at_stop;
};

struct RecordingResult {
    std::string client_start_id;
    std::filesystem::path kept_file;  // the playback copy; the uploader removes the recording itself
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double recorded_seconds = 0;
    std::uint64_t dropped_video_frames = 0;
    bool capture_failed = false;
    upload::uploader::UploadOutcome outcome = upload::uploader::UploadOutcome::interrupted("not started");
};

Result<RecordingResult> record_call(const RecordingPlan& plan, const RecordingContext& context);

}  // namespace tandrel::demo
