/*
 * Records one simulated call and sees its upload through to an outcome. `record_call` connects
 * capture to a media pipeline, waits for the pipeline's first event, saves a journal with the
 * frame size it reports, and only then starts the upload, which runs beside the recording. Time is
 * virtual: `Driver` moves the shared clock from the calling thread, so deadlines and the planned
 * length count simulated seconds, and the loops must keep stepping for them to pass. At the end
 * the capture stops first, then the pipeline finishes the file, then the thread idles until the
 * upload is done.
 */
#include "recording.hpp"

#include "capture/start_capture.hpp"
#include "common/uuid.hpp"
#include "recorder/media_pipeline.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "upload/journal.hpp"
#include "upload/policy.hpp"
#include "upload/uploader.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace tandrel::demo {

namespace {

using namespace std::chrono_literals;
using recorder::pipeline::MediaPipeline;
using recorder::pipeline::PipelineEvent;
using records::FileProgress;
using upload::uploader::UploadOutcome;

// Virtual time added by each `step` and `idle`. At the speedup bound below, one step costs about 1
// ms of real time.
constexpr runtime::Duration kStep = 10ms;
// Counted on the virtual clock: 1500 steps, which take about 1.5 s of real time at the least.
constexpr runtime::Duration kFirstFrameLimit = 15s;
// Virtual time may run ahead of real time by this factor at most, so that the upload's real requests
// keep their time limits' meaning.
constexpr double kMaxSpeedup = 10.0;
// The encoder thread may lag by this many frames before the driver waits for it; the pipeline itself
// would start dropping frames at 40.
constexpr std::uint64_t kFramesAhead = 4;

// Moves the simulated world on by one step and delivers what became due.
class Driver {
public:
    // Both clocks are read here, so the speedup is measured from the driver's construction. The
    // context is held by reference and must outlive the driver.
    explicit Driver(const RecordingContext& context) : context_(context), real_start_(std::chrono::steady_clock::now()),
                                              virtual_start_(context.clock->now()) {}

    // Both waits come before the clock moves: first the encoder catches up, then real time does.
    // The media is pumped after the advance, so that it sees the new time. A null `pipeline` skips
    // the encoder's wait.
    void step(const MediaPipeline* pipeline) {
        // Bounded: an encoder thread that has failed never takes its frames, and its failure arrives as an
        // event that the caller reads after this step.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (pipeline && pipeline->video_frames_waiting() > kFramesAhead && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        // With 500 ms of virtual time gone, this waits until at least 50 ms of real time have
        // passed. The check precedes the advance, so virtual time can lead the bound by one step.
        for (;;) {
            const auto real = std::chrono::steady_clock::now() - real_start_;
            const auto virt = context_.clock->now() - virtual_start_;
            if (std::chrono::duration<double>(virt).count() <= kMaxSpeedup * std::chrono::duration<double>(real).count()) break;
            std::this_thread::sleep_for(1ms);
        }
        context_.clock->advance(kStep);
        context_.host.media().pump();
    }

    // Keeps virtual time in step with real time while only the upload has work left.
    void idle() {
        // Sleeping as long as the clock then advances keeps this phase at real speed or slower. No
        // media is pumped, as the capture has already stopped.
        std::this_thread::sleep_for(kStep);
        context_.clock->advance(kStep);
    }

private:
    const RecordingContext& context_;
    std::chrono::steady_clock::time_point real_start_;
    runtime::Instant virtual_start_;
};

// Used on failure paths, where the file may not exist yet and the first failure is the one to
// report; hence the error is dropped and nothing is thrown.
void discard(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

upload::journal::Journal new_journal(const Uuid& id, const RecordingPlan& plan, const std::filesystem::path& file,
                                     std::uint32_t width, std::uint32_t height, UtcTime started_at) {
    upload::journal::Journal journal;
    journal.client_start_id = id;
    journal.app_bundle_id = plan.app_id;
    journal.app_name = recorder::kind::display_name(plan.app_id);
    journal.file = file;
    journal.started_at = started_at;
    journal.width = width;
    journal.height = height;
    journal.kind = plan.kind;
    journal.state = upload::journal::JournalState::capturing();
    return journal;
}

}  // namespace

Result<RecordingResult> record_call(const RecordingPlan& plan, const RecordingContext& context) {
    RecordingResult result;
    const Uuid id = Uuid::random_v4();
    result.client_start_id = id.to_string();
    // The claim is a local of this function, so it is held until the return, after the upload has
    // ended.
    auto claim = context.uploads.try_claim(id);
    if (!claim) return fail("could not claim the recording's upload");

    const auto journal_path = plan.recordings_dir / (result.client_start_id + ".json");
    const auto file_path = plan.recordings_dir / (result.client_start_id + ".webm");
    std::error_code error;
    std::filesystem::create_directories(plan.recordings_dir, error);
    if (error) return fail("could not prepare the recording: create the recordings folder: {}", error.message());
    std::filesystem::create_directories(plan.playback_dir, error);
    if (error) return fail("could not create {}: {}", plan.playback_dir.string(), error.message());

    // Both channels are made before the pipeline because their ends part ways: the senders move
    // into it here, the receivers into the upload once the journal is saved.
    auto [progress_tx, progress_rx] = runtime::watch<records::FileProgress>(records::FileProgress{});
    auto [chunks_tx, chunks_rx] = runtime::unbounded_channel<records::AudioChunk>();

    recorder::pipeline::PipelineParts parts;
    // The meter is captured by value because the pipeline calls this after the set-up is over.
    // Only microphone samples reach it; other sources are passed by.
    parts.on_forward = [meter = context.meter](records::AudioSource source, std::int64_t pts,
                                               std::span<const float> samples) {
        if (source == records::AudioSource::Mic) meter->after(pts, samples);
    };
    const bool audio_only = plan.kind == records::RecordingKind::Audio;
    auto created = MediaPipeline::create(file_path, std::move(progress_tx), audio_only, std::move(chunks_tx), nullptr,
                                         std::move(parts));
    if (!created) return Failure{created.error().context("could not prepare the recording")};
    auto pipeline = std::move(created->pipeline);
    auto events = std::move(created->events);

    // A link made now shares the file's inode, so it ends up holding the finished file however soon the
    // upload removes the recording once the service has it.
    result.kept_file = plan.playback_dir / (result.client_start_id + ".webm");
    // A hard link needs an existing file and cannot cross file systems, so this comes after the
    // pipeline's creation, and both folders must lie on the same file system.
    std::filesystem::create_hard_link(file_path, result.kept_file, error);
    if (error) return fail("could not keep a link of {}: {}", file_path.string(), error.message());

    auto sink = std::make_shared<MeteredSink>(pipeline, context.meter);
    auto started = capture::start_capture(recorder::kind::capture_target(plan.app_id, plan.kind), sink);
    if (auto* refused = std::get_if<capture::CaptureError>(&started)) {
        discard(file_path);
        return fail("could not start the capture: {}", capture::describe(*refused));
    }
    auto capture = std::move(std::get<capture::CaptureHandle>(started));

    Driver driver(context);
    // The first frame (for audio, the first media) opens the file.
    const auto first_frame_deadline = context.clock->now() + kFirstFrameLimit;
    std::optional<recorder::pipeline::event::Started> first;
    while (!first) {
        if (context.clock->now() >= first_frame_deadline) {
            std::move(capture).stop();
            discard(file_path);
            return fail("no first frame within 15 s");
        }
        driver.step(pipeline.get());
        // Every waiting event is read before the next step. A failure that arrives in the same
        // batch as the start still ends the call here, since no journal or upload exists yet.
        // Anything that is not a failure must be `Started`, or `std::get` throws.
        while (auto event = events.try_recv()) {
            if (auto* failed = std::get_if<recorder::pipeline::event::Failed>(&*event)) {
                std::move(capture).stop();
                discard(file_path);
                return fail("capture failed before the first frame: {}", failed->message);
            }
            first = std::get<recorder::pipeline::event::Started>(*event);
        }
    }
    result.width = first->width;
    result.height = first->height;
    // The planned length runs from here, so the time spent waiting for the first frame is not
    // taken from it.
    const auto recording_start = context.clock->now();

    const UtcTime started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(context.clock->utc_now());
    const auto journal = new_journal(id, plan, file_path, first->width, first->height, started_at);
    // The upload is handed the journal's path, so the journal must be on disk before the upload is
    // spawned. If saving fails, the recording and whatever was written of the journal are removed.
    if (auto saved = upload::journal::save(journal_path, journal); !saved) {
        std::move(capture).stop();
        discard(file_path);
        discard(journal_path);
        return fail("could not save the recording journal: {}", saved.error().message);
    }

    auto upload = context.runtime.spawn(upload::uploader::run_upload(
        journal_path, upload::uploader::UploadPolicy::standard(), context.api, std::move(progress_rx),
        std::optional<upload::uploader::ChunkReceiver>(std::move(chunks_rx))));

    const auto planned = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(plan.seconds));
    // Whole steps are taken, so the length rounds up to 10 ms: a plan of 2.505 s ends after 251
    // steps, at 2.51 s.
    while (context.clock->now() - recording_start < planned && !result.capture_failed) {
        driver.step(pipeline.get());
        while (auto event = events.try_recv()) {
            if (auto* failed = std::get_if<recorder::pipeline::event::Failed>(&*event)) {
                std::fprintf(stderr, "%s\n", fmt::format("capture failed: {}", failed->message).c_str());
                // A failure at this stage only ends the loop early. What was recorded is still
                // finished and its upload awaited, and the caller learns of it from the flag.
                result.capture_failed = true;
            }
        }
    }
    result.recorded_seconds = std::chrono::duration<double>(context.clock->now() - recording_start).count();
    if (context.at_stop) context.at_stop(result.client_start_id);

    // The source stops before the pipeline is finished, so that no media arrives while the file is
    // being closed. A failed finish is printed but does not end the call, because the upload is
    // already running and has to be waited for.
    std::move(capture).stop();
    if (auto finished = pipeline->finish(); !finished) {
        std::fprintf(stderr, "%s\n", fmt::format("could not finish the recording file: {}", finished.error().message).c_str());
    }
    result.dropped_video_frames = pipeline->dropped_video_frames();

    while (!upload.is_finished()) driver.idle();
    // Joined only once the upload has finished: this thread moves the clock, and blocked in a join
    // it could not. A task that ended with an error is turned into a failed outcome, so the result
    // carries one either way.
    auto outcome = upload.join_blocking();
    result.outcome = outcome ? std::move(*outcome) : UploadOutcome::failed(outcome.error().message);
    return result;
}

}  // namespace tandrel::demo
