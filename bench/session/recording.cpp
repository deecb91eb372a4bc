#include "recording.hpp"

#include "live_transcript/bridge.hpp"
#include "recorder/collaborators.hpp"
#include "recorder/desktop.hpp"
#include "recorder/media_pipeline.hpp"
#include "recorder/playback.hpp"
#include "recorder/recorder_state.hpp"
#include "recorder/start.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "upload/active.hpp"
#include "upload/journal.hpp"
#include "upload/pass_gate.hpp"
#include "upload/runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

namespace tandrel::demo {

namespace {

using namespace std::chrono_literals;
using recorder::pipeline::MediaPipeline;
using upload::uploader::UploadOutcome;

constexpr runtime::Duration kStep = 10ms;
constexpr runtime::Duration kFirstFrameLimit = 20s;  // the session gives up after 15 s itself
// Virtual time may run ahead of real time by this factor at most, so that the upload's real requests
// keep their time limits' meaning.
constexpr double kMaxSpeedup = 10.0;
// The encoder thread may lag by this many frames before the driver waits for it; the pipeline itself
// would start dropping frames at 40.
constexpr std::uint64_t kFramesAhead = 4;

// The pipeline the session built, once it exists.
struct PipelineSeen {
    std::mutex mutex;
    std::shared_ptr<MediaPipeline> pipeline;
    std::shared_ptr<MediaPipeline> get() {
        std::lock_guard lock(mutex);
        return pipeline;
    }
};

// Moves the simulated world on by one step and delivers what became due.
class Driver {
public:
    Driver(const RecordingContext& context, shell::headless::HeadlessBackend& backend)
        : context_(context), backend_(backend), real_start_(std::chrono::steady_clock::now()),
          virtual_start_(context.clock->now()) {}

    void step(const MediaPipeline* pipeline) {
        // Bounded: an encoder thread that has failed never takes its frames, and its failure reaches the
        // session as an event.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (pipeline && pipeline->video_frames_waiting() > kFramesAhead && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        for (;;) {
            const auto real = std::chrono::steady_clock::now() - real_start_;
            const auto virt = context_.clock->now() - virtual_start_;
            if (std::chrono::duration<double>(virt).count() <= kMaxSpeedup * std::chrono::duration<double>(real).count()) break;
            std::this_thread::sleep_for(1ms);
        }
        context_.clock->advance(kStep);
        context_.host.media().pump();
        backend_.pump();
    }

    // Keeps virtual time in step with real time while only the finishing and the upload have work left.
    void idle() {
        std::this_thread::sleep_for(kStep);
        context_.clock->advance(kStep);
        context_.host.media().pump();
        backend_.pump();
    }

private:
    const RecordingContext& context_;
    shell::headless::HeadlessBackend& backend_;
    std::chrono::steady_clock::time_point real_start_;
    runtime::Instant virtual_start_;
};

std::optional<std::filesystem::path> only_journal(const std::filesystem::path& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.path().extension() == ".json") return entry.path();
    }
    return std::nullopt;
}

// The upload's outcome as the session told the user.
std::optional<UploadOutcome> told_outcome(const recorder::RecordingDesktop& desktop, const std::string& meeting_id) {
    auto view = desktop.prompt();
    auto* message = view ? std::get_if<recorder::prompt_view::Message>(&*view) : nullptr;
    if (!message) return std::nullopt;
    switch (message->notice) {
        case recorder::Notice::Saved: return UploadOutcome::finalized(meeting_id);
        case recorder::Notice::TooShort: return UploadOutcome::too_short();
        case recorder::Notice::UploadPaused: return UploadOutcome::interrupted("the upload paused (see above)");
        case recorder::Notice::UploadFailed: return UploadOutcome::failed("the upload failed (see above)");
        default: return std::nullopt;
    }
}

}  // namespace

Result<RecordingResult> record_call(const RecordingPlan& plan, const RecordingContext& context) {
    RecordingResult result;
    auto rt = std::make_shared<runtime::Runtime>(context.clock);
    auto desktop = std::make_shared<recorder::RecordingDesktop>();
    // The call keeps the microphone for as long as the benchmark records: a microphone counted as free would
    // let the auto-stop end the recording after its quiet time.
    desktop->set_microphone_source([](std::string_view) { return true; });
    auto seen = std::make_shared<PipelineSeen>();

    shell::headless::Options shell_options;
    shell_options.data_home = plan.data_home;
    auto headless = std::make_unique<shell::headless::HeadlessBackend>(std::move(shell_options));
    auto* backend = headless.get();
    shell::Context shell_context;
    shell_context.package = {"Tandrel", "0.4.1", "com.tandrel.desktop", "tandrel-desktop"};
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        app.manage(context.api);
        app.manage(context.tokens);
        app.manage(std::make_shared<upload::active::ActiveUploads>());
        app.manage(std::make_shared<upload::runner::PassGate>());
        app.manage(std::make_shared<live_transcript::bridge::LiveTranscripts>());
        recorder::install_desktop(app, desktop);
        auto taps = std::make_shared<recorder::SessionTaps>();
        taps->pipeline_parts = [meter = context.meter] {
            recorder::pipeline::PipelineParts parts;
            parts.on_forward = [meter](records::AudioSource source, std::int64_t pts, std::span<const float> samples) {
                if (source == records::AudioSource::Mic) meter->after(pts, samples);
            };
            return parts;
        };
        taps->sink = [meter = context.meter](std::shared_ptr<records::CaptureSink> pipeline) -> std::shared_ptr<records::CaptureSink> {
            return std::make_shared<MeteredSink>(std::move(pipeline), meter);
        };
        taps->pipeline_built = [seen](const std::shared_ptr<MediaPipeline>& pipeline) {
            std::lock_guard lock(seen->mutex);
            seen->pipeline = pipeline;
        };
        app.manage(taps);
        recorder::playback::install(app);
        recorder::install(app);
        shell::WindowOptions main;
        main.label = "main";
        main.page = shell::RemotePage{"https://app.tandrel.cloud/app"};
        auto window = app.create_window(main);
        if (!window) return window.error();
        return ok();
    };
    shell::Builder builder;
    builder.args({"tandrel"}).runtime(rt).setup(setup);
    auto built = builder.build(std::move(shell_context), std::move(headless));
    if (!built) return built.error().context("could not build the application");
    auto started = built->start({});
    if (!started) return started.error().context("could not start the application");
    const shell::AppHandle app = built->handle();
    auto& state = app.state<recorder::RecorderState>();
    const auto recordings = *upload::runner::recordings_dir(app);
    Driver driver(context, *backend);

    // As the prompt's "Record video" does.
    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    request["appId"] = plan.app_id;
    request["kind"] = std::string{recorder::kind::json_name(plan.kind)};
    if (auto emitted = app.emit(recorder::kRecordRequestedEvent, request); !emitted) {
        return emitted.error().context("could not send the record request");
    }

    // The first frame: the session writes the journal.
    const auto first_frame_deadline = context.clock->now() + kFirstFrameLimit;
    std::optional<std::filesystem::path> journal_path;
    while (!journal_path) {
        if (context.clock->now() >= first_frame_deadline) return fail("the recording did not begin");
        driver.step(seen->get().get());
        if (auto prompt = desktop->prompt(); prompt && !state.has_session()) {
            return fail("the recording did not begin: {}", recorder::to_json(*prompt).dump());
        }
        journal_path = only_journal(recordings);
    }
    auto journal = upload::journal::Journal::load(*journal_path);
    if (!journal) return journal.error();
    result.client_start_id = journal->client_start_id.to_string();
    result.width = journal->width;
    result.height = journal->height;
    const auto recording_start = context.clock->now();
    const std::string capture_id = state.status() ? state.status()->capture_id : std::string{};

    const auto planned = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(plan.seconds));
    while (context.clock->now() - recording_start < planned) {
        driver.step(seen->get().get());
        if (!state.status()) {
            result.capture_failed = true;  // the session stopped by itself
            break;
        }
    }
    result.recorded_seconds = std::chrono::duration<double>(context.clock->now() - recording_start).count();
    const std::string meeting_id = state.status() && state.status()->meeting_id ? *state.status()->meeting_id : "";
    if (context.at_stop) context.at_stop(result.client_start_id);

    // Stopped with a command, like every other caller.
    if (!result.capture_failed) (void)state.send_to(capture_id, recorder::command::Stop{recorder::StopReason::User});
    std::optional<UploadOutcome> outcome;
    while (!(outcome = told_outcome(*desktop, meeting_id))) driver.idle();
    result.outcome = std::move(*outcome);
    if (auto pipeline = seen->get()) result.dropped_video_frames = pipeline->dropped_video_frames();
    if (auto kept = recorder::playback::playback_dir(app)) result.kept_file = *kept / (capture_id + ".webm");

    rt->shutdown();
    backend->pump();
    return result;
}

}  // namespace tandrel::demo
