#include "session_fixture.hpp"

#include "recorder/bridge.hpp"
#include "recorder/collaborators.hpp"
#include "recorder/playback.hpp"
#include "recorder/quit.hpp"
#include "recorder/recorder_state.hpp"
#include "recorder/recording_flag.hpp"
#include "recorder/session.hpp"
#include "recorder/start.hpp"
#include "upload/active.hpp"
#include "upload/journal.hpp"
#include "shell/run_event.hpp"
#include "upload/runner.hpp"
#include "upload/write_points.hpp"

#include <openssl/sha.h>

#include <gmock/gmock.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tandrel::recorder::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// Index of the first call equal to `line` at or after `from`; the size when there is none.
std::size_t find_call(const std::vector<std::string>& calls, const std::string& line, std::size_t from = 0) {
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i] == line) return i;
    }
    return calls.size();
}

// Passes capture's media on for its first `pass_ms` milliseconds only (none at all for 0).
class Swallow final : public records::CaptureSink {
public:
    Swallow(std::shared_ptr<records::CaptureSink> inner, std::int64_t pass_ms) : inner_(std::move(inner)), pass_ms_(pass_ms) {}
    bool wants_video() override { return inner_->wants_video(); }
    void video(records::I420Frame frame, std::int64_t pts) override {
        if (take(pts)) inner_->video(std::move(frame), pts);
    }
    void audio(records::AudioSource source, std::int64_t pts, std::vector<float> samples) override {
        if (take(pts)) inner_->audio(source, pts, std::move(samples));
    }
    void failed(std::string text) override { inner_->failed(std::move(text)); }

private:
    bool take(std::int64_t pts) {
        std::lock_guard lock(mutex_);
        if (!first_) first_ = pts;
        return pts < *first_ + pass_ms_;
    }
    std::shared_ptr<records::CaptureSink> inner_;
    std::mutex mutex_;
    std::optional<std::int64_t> first_;
    std::int64_t pass_ms_;
};

class Session : public SessionFixture {
public:
    using SessionFixture::SessionFixture;
    void pass_only(int blocks) {
        auto taps = std::make_shared<SessionTaps>();
        taps->sink = [blocks](std::shared_ptr<records::CaptureSink> pipeline) {
            return std::make_shared<Swallow>(std::move(pipeline), blocks);
        };
        ASSERT_TRUE(app().manage(taps));
    }
    // The recording's first journal cannot be written ("disk full").
    void fail_journal_writes() {
        auto taps = std::make_shared<SessionTaps>();
        taps->save_journal = [](const std::filesystem::path&, const upload::journal::Journal&) -> Result<void> {
            return fail("disk full");
        };
        ASSERT_TRUE(app().manage(taps));
    }
    std::string live_capture_id() const {
        auto status = app().state<RecorderState>().status();
        return status ? status->capture_id : std::string{};
    }
    bool prompt_shows(Notice notice) const {
        auto view = desktop->prompt();
        auto* message = view ? std::get_if<prompt_view::Message>(&*view) : nullptr;
        return message != nullptr && message->notice == notice;
    }
    std::optional<std::filesystem::path> only_journal() const {
        for (auto& path : recordings_files()) {
            if (path.extension() == ".json") return path;
        }
        return std::nullopt;
    }
};

TEST_F(Session, OneRecordingAsTheUserLivesIt) {
    // What the main page had received whenever the desktop was asked something.
    std::mutex seen_mutex;
    std::vector<std::pair<std::string, std::size_t>> seen;
    desktop->set_observer([&](const std::string& line) {
        const auto events = page_events(kCaptureEvent).size();
        std::lock_guard lock(seen_mutex);
        seen.emplace_back(line, events);
    });

    request_recording(kZoom, "video");
    // The page receives the start's status through the main loop, which may run after the recording is live.
    ASSERT_TRUE(advance_until([&] { return recording_live() && !page_events(kCaptureEvent).empty(); }, 5s));
    // The first status comes from the start: 0 ms, no meeting yet, quiet levels.
    const auto first = page_events(kCaptureEvent).front();
    EXPECT_EQ(first["elapsedMs"], 0);
    EXPECT_TRUE(first["meetingId"].is_null());
    EXPECT_EQ(first["appName"], "Zoom");
    EXPECT_EQ(first["levels"]["system"], 0.0);
    const std::string capture_id = live_capture_id();

    // The first frame: the journal, the tray, the nub.
    ASSERT_TRUE(advance_until([&] { return only_journal().has_value(); }, 20s));
    auto journal = upload::journal::Journal::load(*only_journal());
    ASSERT_TRUE(journal) << journal.error().message;
    EXPECT_EQ(journal->app_name, "Zoom");
    EXPECT_GT(journal->width, 0u);
    EXPECT_EQ(journal->kind, records::RecordingKind::Video);
    // Personal data: the folder and the recording are the user's alone.
    EXPECT_EQ(std::filesystem::status(recordings_dir()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(journal->file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(advance_until([&] { return desktop->nub_on(); }, 1s));
    EXPECT_TRUE(desktop->docked());
    EXPECT_EQ(describe(desktop->tray_view()), "recording Zoom");
    // Silence from here on: six hours of tones would cost more than the rule is worth.
    (*host)->media().set_voice(kZoomPid, platform::sim::Voice::speech({}));
    (*host)->media().set_device_voice("BuiltInMic", platform::sim::Voice::speech({}));

    // The service names the meeting; the status shows it.
    ASSERT_TRUE(advance_until([&] { return app().state<RecorderState>().status()->meeting_id.has_value(); }, 30s));
    const std::string meeting = *app().state<RecorderState>().status()->meeting_id;

    // Pause and resume from the page.
    EXPECT_TRUE(bridge::desktop_control_recording(app(), capture_id, bridge::CaptureAction::Pause));
    ASSERT_TRUE(advance_until([&] { return app().state<RecorderState>().status()->paused; }, 1s));
    advance(3s);
    const auto paused_at = app().state<RecorderState>().status()->elapsed_ms;
    advance(2s);
    EXPECT_EQ(app().state<RecorderState>().status()->elapsed_ms, paused_at);
    EXPECT_TRUE(bridge::desktop_control_recording(app(), capture_id, bridge::CaptureAction::Resume));

    // Long enough for the upload to ship tails while the file grows.
    advance(70s);
    EXPECT_GT(service->recording(meeting)->tails.size(), 0u);

    // The call lets go of the microphone: the countdown runs 10 to 1, and the recording stops.
    mic_free();
    ASSERT_TRUE(advance_until([&] { return prompt_shows(Notice::Saved); }, 120s));
    EXPECT_FALSE(recording_live());

    const auto calls = desktop_calls();
    std::size_t at = find_call(calls, "prompt autoStopCountdown 10");
    for (int left = 9; left >= 1; --left) {
        const std::size_t next = find_call(calls, fmt::format("prompt autoStopCountdown {}", left), at);
        EXPECT_LT(next, calls.size()) << left;
        at = next;
    }
    // The stop sequence, in its order.
    const std::size_t hidden = find_call(calls, "hide prompt", at);
    const std::size_t undocked = find_call(calls, "undock", hidden);
    const std::size_t nub_off = find_call(calls, "nub off", undocked);
    const std::size_t finishing = find_call(calls, "tray finishing", nub_off);
    const std::size_t saved = find_call(calls, "prompt message saved", finishing);
    const std::size_t idle = find_call(calls, "tray idle", saved);
    EXPECT_LT(idle, calls.size()) << ::testing::PrintToString(calls);

    // Pages saw the status end (null) before the playback offer, which names a kept file.
    auto window = std::dynamic_pointer_cast<shell::headless::HeadlessWindow>(app().window("main"));
    const auto events = window->events();
    std::optional<std::size_t> null_at;
    std::optional<std::size_t> playback_at;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].event == kCaptureEvent && events[i].payload.is_null() && !null_at) null_at = i;
        if (events[i].event == playback::kPlaybackEvent) playback_at = i;
    }
    ASSERT_TRUE(null_at && playback_at);
    EXPECT_LT(*null_at, *playback_at);
    EXPECT_EQ(events[*playback_at].payload["captureId"], capture_id);
    EXPECT_EQ(events[*playback_at].payload["url"], "tandrel-recording://localhost/" + capture_id);
    {
        std::lock_guard lock(seen_mutex);
        // The countdown was shown while pages still saw the live status.
        auto shown = std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.first == "prompt autoStopCountdown 1"; });
        ASSERT_NE(shown, seen.end());
        EXPECT_GT(shown->second, 0u);
    }

    // The service has the file that is kept for playback, and the recordings folder is empty again.
    const std::string kept = file_bytes(playback_dir() / (capture_id + ".webm"));
    EXPECT_FALSE(kept.empty());
    const auto record = service->recording(meeting);
    ASSERT_TRUE(record && record->finalized);
    EXPECT_EQ(record->sha256, sha256_hex(kept));
    EXPECT_THAT(recordings_files(), IsEmpty());
    EXPECT_FALSE(desktop->docked());
    EXPECT_FALSE(desktop->nub_on());
}

// A case's name as a test name: letters and digits, the rest as '_'.
constexpr auto name_of_case = [](const auto& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
};

struct EarlyEndCase {
    const char* name;
    std::function<void(Session&)> arrange;
    std::function<void(Session&)> act;
    std::optional<Notice> notice;
    const char* diagnostic;  // none when the end is silent
};

void PrintTo(const EarlyEndCase& c, std::ostream* out) { *out << c.name; }

class EarlyEnd : public Session, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEnd, LeavesNoFileBehindAndFreesTheNextStart) {
    const auto& c = GetParam();
    diagnostics::Capture lines;
    c.arrange(*this);
    request_recording(kZoom, "video");
    ASSERT_TRUE(advance_until([&] { return !page_events(kCaptureEvent).empty(); }, 5s));
    c.act(*this);
    ASSERT_TRUE(advance_until([&] { return !recording_live(); }, 20s));
    EXPECT_THAT(recordings_files(), IsEmpty());
    if (c.notice) {
        EXPECT_TRUE(prompt_shows(*c.notice));
    } else {
        EXPECT_FALSE(desktop->prompt().has_value());
    }
    if (c.diagnostic) {
        EXPECT_EQ(count_lines(lines, c.diagnostic), 1u) << lines.text();
    }
    // No upload started, the tray was not touched, the window went back, and pages saw the end.
    EXPECT_EQ(service->recordings().size(), 0u);
    EXPECT_THAT(desktop_calls(), ::testing::Not(Contains("tray finishing")));
    EXPECT_FALSE(desktop->docked());
    EXPECT_TRUE(page_events(kCaptureEvent).back().is_null());
    EXPECT_FALSE(app().state<RecordingFlag>().is_held());
}

INSTANTIATE_TEST_SUITE_P(
    Session, EarlyEnd,
    ::testing::Values(
        EarlyEndCase{"no first frame in 15 s", [](Session& t) { t.pass_only(0); },
                     [](Session& t) { t.advance(16s); }, Notice::NoPicture, nullptr},
        EarlyEndCase{"a stop before the first frame", [](Session& t) { t.pass_only(0); },
                     [](Session& t) {
                         t.advance(2s);
                         EXPECT_TRUE(t.app().state<RecorderState>().send(command::Pause{}));  // ignored
                         t.advance(1s);
                         EXPECT_TRUE(t.app().state<RecorderState>().send(command::Stop{StopReason::User}));
                     },
                     std::nullopt, nullptr},
        EarlyEndCase{"a journal that cannot be written",
                     [](Session& t) { t.fail_journal_writes(); }, [](Session&) {}, Notice::NoPicture, "could not save the recording journal: disk full"},
        EarlyEndCase{"a pipeline that made its file and then failed",
                     [](Session& t) {
                         auto taps = std::make_shared<SessionTaps>();
                         taps->pipeline_parts = [] {
                             pipeline::PipelineParts parts;
                             parts.echo_canceller = []() -> Result<media::echo::EchoCanceller> {
                                 return fail("no echo module");
                             };
                             return parts;
                         };
                         ASSERT_TRUE(t.app().manage(taps));
                     },
                     [](Session&) {}, Notice::NoPicture, "could not prepare the recording: no echo module"}),
    name_of_case);

TEST_F(Session, AQuitBeforeTheFirstFrameEndsTheProgramAtOnce) {
    pass_only(0);
    request_recording(kZoom, "video");
    ASSERT_TRUE(advance_until([&] { return recording_live(); }, 5s)) << ::testing::PrintToString(desktop_calls());
    advance(1s);
    EXPECT_TRUE(app().state<RecorderState>().send(command::Stop{StopReason::Quit})) << ::testing::PrintToString(desktop_calls());
    ASSERT_TRUE(advance_until([&] { return app_->exit_code().has_value(); }, 5s));
    EXPECT_EQ(*app_->exit_code(), 0);
    EXPECT_THAT(recordings_files(), IsEmpty());
    EXPECT_FALSE(desktop->prompt().has_value());
}

// "Stop and quit" confirmed during the first CoreAudio hardware call of one kind: while capture starts or
// stops on the blocking pool and the session reads no commands.
class QuitDuring {
public:
    QuitDuring(platform::sim::Host& host, const shell::AppHandle& app, platform::sim::Operation operation)
        : host_(host) {
        host_.media().set_call_observer([this, app, operation](platform::sim::Operation seen) {
            if (seen != operation || fired_.exchange(true)) return;
            accepted_ = app.state<RecorderState>().send(command::Stop{StopReason::Quit});
            sent_ = true;
        });
    }
    ~QuitDuring() { host_.media().set_call_observer(nullptr); }
    bool sent() const { return sent_; }
    // The quit reached the registered session.
    bool accepted() const { return accepted_; }

private:
    platform::sim::Host& host_;
    std::atomic<bool> fired_{false};
    std::atomic<bool> sent_{false};
    std::atomic<bool> accepted_{false};
};

struct QuitWhileDeafCase {
    const char* name;
    std::function<void(Session&)> arrange;
    platform::sim::Operation quit_during;
};

void PrintTo(const QuitWhileDeafCase& c, std::ostream* out) { *out << c.name; }

class QuitWhileDeaf : public Session, public ::testing::WithParamInterface<QuitWhileDeafCase> {};

TEST_P(QuitWhileDeaf, TheSessionEndsEarlyAndTheProgramExits) {
    const auto& c = GetParam();
    c.arrange(*this);
    QuitDuring quit(**host, app(), c.quit_during);
    request_recording(kZoom, "audio");
    ASSERT_TRUE(advance_until([&] { return quit.sent(); }, 30s));
    EXPECT_TRUE(quit.accepted());
    ASSERT_TRUE(advance_until([&] { return app_->exit_code().has_value(); }, 10s)) << ::testing::PrintToString(desktop_calls());
    EXPECT_EQ(*app_->exit_code(), 0);
    EXPECT_FALSE(recording_live());
    EXPECT_THAT(recordings_files(), IsEmpty());
    EXPECT_FALSE(app().state<RecordingFlag>().is_held());
}

INSTANTIATE_TEST_SUITE_P(
    Session, QuitWhileDeaf,
    ::testing::Values(
        QuitWhileDeafCase{"capture refused",
                          [](Session& t) { (*t.host)->fail_next(platform::sim::Operation::create_process_tap, -50); },
                          platform::sim::Operation::create_process_tap},
        QuitWhileDeafCase{"no first frame", [](Session& t) { t.pass_only(0); },
                          platform::sim::Operation::device_stop},
        QuitWhileDeafCase{"a journal that cannot be written",
                          [](Session& t) { t.fail_journal_writes(); }, platform::sim::Operation::device_stop}),
    name_of_case);

TEST_F(Session, AQuitSentWhileCaptureEndsStillEndsTheProgramAfterTheUpload) {
    // The quit is confirmed after the session has closed its status and stopped reading commands.
    desktop->set_observer([this](const std::string& line) {
        if (line == "tray finishing") {
            EXPECT_TRUE(app().state<RecorderState>().send(command::Stop{StopReason::Quit}));
        }
    });
    request_recording(kZoom, "video");
    ASSERT_TRUE(advance_until([&] { return desktop->nub_on(); }, 20s));
    advance(5s);
    EXPECT_TRUE(app().state<RecorderState>().send(command::Stop{StopReason::User}));
    ASSERT_TRUE(advance_until([&] { return app_->exit_code().has_value(); }, 40s));
    EXPECT_EQ(*app_->exit_code(), 0);
    // As for a quit: no outcome notice, the tray left as it was.
    EXPECT_THAT(desktop_calls(), ::testing::Not(Contains("prompt message saved")));
    EXPECT_EQ(describe(desktop->tray_view()), "finishing");
}

TEST_F(Session, TheClaimIsHeldUntilTheWaitForTheUploadEnds) {
    // The upload ends Interrupted at 30 s while capture goes on: the create is answered after 30 s and the
    // upload's initialisation is refused with a conflict.
    service->script(local_service::Route::CreateRecording, local_service::Fault::delay_by(30s));
    service->script(local_service::Route::InitUpload, local_service::Fault::error(409, "CONFLICT", "busy"));
    request_recording(kZoom, "video");
    ASSERT_TRUE(advance_until([&] { return only_journal().has_value(); }, 20s));
    const auto journal_path = *only_journal();
    auto file_path = journal_path;
    file_path.replace_extension(".webm");
    ASSERT_TRUE(advance_until([&] { return service->count(local_service::Route::InitUpload) == 1; }, 40s));
    advance(30s);  // 60 s into the recording

    // A resume pass now must leave the growing file and its journal alone.
    run(upload::runner::run_pass(app()));
    EXPECT_TRUE(std::filesystem::exists(file_path));
    auto journal = upload::journal::Journal::load(journal_path);
    ASSERT_TRUE(journal);
    EXPECT_FALSE(journal->capture_done);
    EXPECT_EQ(service->count(local_service::Route::Finalize), 0u);

    advance(60s);
    const std::string capture_id = live_capture_id();
    EXPECT_TRUE(bridge::desktop_control_recording(app(), capture_id, bridge::CaptureAction::Stop));
    ASSERT_TRUE(advance_until([&] { return prompt_shows(Notice::UploadPaused); }, 30s));
    const std::string recorded = file_bytes(playback_dir() / (capture_id + ".webm"));
    EXPECT_EQ(file_bytes(file_path), recorded);

    // The next pass uploads the whole file.
    run(upload::runner::run_pass(app()));
    auto records = service->recordings();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.front().finalized);
    EXPECT_EQ(records.front().sha256, sha256_hex(recorded));
    EXPECT_THAT(recordings_files(), IsEmpty());
}

TEST_F(Session, AQuitStopsASlowUploadBeforeItsClaimGoes) {
    // The answer to the recording's one part would come a minute after it was sent.
    service->script(local_service::Route::UploadPart, local_service::Fault::delay_by(60s));
    request_recording(kZoom, "video");
    ASSERT_TRUE(advance_until([&] { return desktop->nub_on(); }, 20s));
    advance(5s);
    const std::string capture_id = live_capture_id();
    const auto journal_path = only_journal();
    ASSERT_TRUE(journal_path);
    const auto journal = upload::journal::Journal::load(*journal_path);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(app().state<RecorderState>().send(command::Stop{StopReason::Quit}));
    ASSERT_TRUE(advance_until([&] { return service->held_exchanges() == 1; }, 10s));
    ASSERT_TRUE(advance_until([&] { return app_->exit_code().has_value(); }, 40s));
    EXPECT_EQ(*app_->exit_code(), 0);
    EXPECT_FALSE(app().state<upload::active::ActiveUploads>().is_claimed(journal->client_start_id));

    // A resume pass a second later has the journal to itself and uploads the recording from where the quit
    // left it; the quit's upload, stopped, does nothing more when its answer would have come.
    advance(1s);
    run(upload::runner::run_pass(app()));
    advance(60s);
    const std::string recorded = file_bytes(playback_dir() / (capture_id + ".webm"));
    ASSERT_FALSE(recorded.empty());
    auto records = service->recordings();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.front().finalized);
    EXPECT_EQ(records.front().sha256, sha256_hex(recorded));
    EXPECT_EQ(service->count(local_service::Route::Finalize), 1u);
    EXPECT_THAT(recordings_files(), IsEmpty());
}

TEST_F(Session, ASecondRecordingRunsWhileTheFirstFinishes) {
    service->script(local_service::Route::Finalize, local_service::Fault::delay_by(20s));
    request_recording(kZoom, "video");
    ASSERT_TRUE(advance_until([&] { return desktop->nub_on(); }, 20s));
    advance(5s);
    const std::string first = live_capture_id();
    EXPECT_TRUE(bridge::desktop_control_recording(app(), first, bridge::CaptureAction::Stop));
    // The flag is free once capture has ended, before the first upload has finished.
    ASSERT_TRUE(advance_until([&] { return !app().state<RecordingFlag>().is_held(); }, 10s));
    EXPECT_EQ(service->count(local_service::Route::Finalize), 0u);
    request_recording(kZoom, "video");
    ASSERT_TRUE(advance_until([&] { return describe(desktop->tray_view()) == "recording Zoom" && !live_capture_id().empty(); }, 20s));
    const std::string second = live_capture_id();
    EXPECT_NE(second, first);

    // The first upload ends; its tray settling leaves the second recording's view alone.
    ASSERT_TRUE(advance_until([&] { return prompt_shows(Notice::Saved); }, 60s));
    EXPECT_EQ(describe(desktop->tray_view()), "recording Zoom");
    // Silence from here on: six hours of tones would cost more than the rule is worth.
    (*host)->media().set_voice(kZoomPid, platform::sim::Voice::speech({}));
    (*host)->media().set_device_voice("BuiltInMic", platform::sim::Voice::speech({}));
    EXPECT_TRUE(recording_live());

    EXPECT_TRUE(bridge::desktop_control_recording(app(), second, bridge::CaptureAction::Stop));
    ASSERT_TRUE(advance_until([&] { return service->count(local_service::Route::Finalize) == 2 && !recording_live() &&
                                           describe(desktop->tray_view()) == "idle"; },
                              60s));
    auto records = service->recordings();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].finalized && records[1].finalized);
}

// The recording's disk, which behaves once capture has ended (the recording flag is free again) as the
// test says: it fills up, tearing the first block written then, or it stops answering until the test lets
// it go.
class Disk {
public:
    enum class AfterCapture { Fills, Blocks };
    explicit Disk(AfterCapture after) : after_(after) {}

    ssize_t write(bool capturing, int fd, const void* data, std::size_t size) {
        if (!capturing) {
            if (after_ == AfterCapture::Blocks) {
                std::unique_lock lock(mutex_);
                let_go_.wait(lock, [&] { return released_; });
                errno = EIO;
                return -1;
            }
            if (torn_.exchange(true) || size < 2) {
                errno = ENOSPC;
                return -1;
            }
            size /= 2;
        }
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) written_ += static_cast<std::uint64_t>(n);
        return n;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        let_go_.notify_all();
    }
    std::uint64_t written() const { return written_.load(); }
    bool torn() const { return torn_.load(); }

private:
    AfterCapture after_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> torn_{false};
    std::mutex mutex_;
    std::condition_variable let_go_;
    bool released_ = false;
};

class LastSecond : public Session {
public:
    ~LastSecond() override {
        if (disk) disk->release();  // a blocked encoder thread ends before the runtime does
    }
    void use_disk(Disk::AfterCapture after) {
        disk = std::make_shared<Disk>(after);
        auto taps = std::make_shared<SessionTaps>();
        taps->pipeline_parts = [disk = disk, flag = shared_recording_flag(app())] {
            pipeline::PipelineParts parts;
            parts.write_file = [disk, flag](int fd, const void* data, std::size_t size) {
                return disk->write(flag->is_held(), fd, data, size);
            };
            return parts;
        };
        ASSERT_TRUE(app().manage(taps));
    }
    void record_for(std::chrono::seconds span) {
        request_recording(kZoom, "video");
        ASSERT_TRUE(advance_until([&] { return desktop->nub_on(); }, 20s));
        advance(span);
    }
    std::shared_ptr<Disk> disk;
};

TEST_F(LastSecond, AFileTheDiskCutsShortAtTheEndIsUploadedAsWrittenAndTheFailureIsTold) {
    diagnostics::Capture lines;
    use_disk(Disk::AfterCapture::Fills);
    record_for(3s);
    const std::string capture_id = live_capture_id();
    EXPECT_TRUE(bridge::desktop_control_recording(app(), capture_id, bridge::CaptureAction::Stop));
    ASSERT_TRUE(advance_until([&] { return prompt_shows(Notice::Saved); }, 60s)) << lines.text();
    ASSERT_TRUE(disk->torn());
    EXPECT_EQ(count_lines(lines, "could not finish the recording file: could not write the recording file: No space "
                                 "left on device"),
              1u)
        << lines.text();
    // The service has every byte that reached the disk, up to and with the torn block's first half.
    const auto records = service->recordings();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].finalized);
    EXPECT_EQ(records[0].size, disk->written());
    // A file that ends torn is not offered for playback as if it were whole.
    const auto offers = page_events(playback::kPlaybackEvent);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0]["captureId"], capture_id);
    EXPECT_TRUE(offers[0]["url"].is_null());
}

struct BlockedEndCase {
    const char* name;
    bool stop_first;  // the user stops, and the quit meets the finishing file
    std::function<void(Session&)> quit;
};

void PrintTo(const BlockedEndCase& c, std::ostream* out) { *out << c.name; }

class BlockedEnd : public LastSecond, public ::testing::WithParamInterface<BlockedEndCase> {
public:
    ~BlockedEnd() override { POWER_OFF_PENDING = false; }
};

TEST_P(BlockedEnd, AQuitEndsTheProgramWithinTheLimit) {
    const auto& c = GetParam();
    use_disk(Disk::AfterCapture::Blocks);
    record_for(1s);
    // A finish that never returns keeps its blocking job in flight: from here virtual time moves on without
    // waiting long for work to settle.
    clock->set_settle_limit(20ms);
    if (c.stop_first) {
        EXPECT_TRUE(bridge::desktop_control_recording(app(), live_capture_id(), bridge::CaptureAction::Stop));
        ASSERT_TRUE(advance_until([&] { return !app().state<RecordingFlag>().is_held(); }, 10s));
        advance(1s);  // the encoder thread is stuck in the file's last write
    }
    c.quit(*this);
    advance(1s);
    EXPECT_FALSE(app_->exit_code().has_value()) << "the file is given its time first";
    ASSERT_TRUE(advance_until([&] { return app_->exit_code().has_value(); }, kFinishingExitLimit + 1s));
    EXPECT_EQ(*app_->exit_code(), 0);
}

void system_quit(Session& t) { guard_exit(t.app(), shell::RunEvent::exit_requested(std::nullopt)); }

void power_off_quit(Session& t) {
    POWER_OFF_PENDING = true;
    system_quit(t);
}

INSTANTIATE_TEST_SUITE_P(
    Session, BlockedEnd,
    ::testing::Values(BlockedEndCase{"the tray's quit while the file finishes", true,
                                     [](Session& t) { request_quit(t.app()); }},
                      BlockedEndCase{"the system's quit while the file finishes", true, system_quit},
                      BlockedEndCase{"stop and quit while recording", false,
                                     [](Session& t) { on_quit_answer(t.app(), true); }},
                      BlockedEndCase{"a power-off's quit while recording", false, power_off_quit}),
    name_of_case);

// Once the test says so, every journal save of the upload is one that never returns, as on a disk that
// stopped answering inside the write: the upload makes it on a runtime worker between two suspensions, where
// no abort reaches it.
std::atomic<bool> g_saves_stick{false};
std::atomic<int> g_stuck_saves{0};

void stick_journal_saves(upload::WritePoint point) {
    if (point != upload::WritePoint::JournalSaved || !g_saves_stick.load()) return;
    ++g_stuck_saves;
    for (;;) ::pause();
}

// The session's program as a process of its own, built in a child that the fork leaves with no other
// thread; the end of the program waits for a stuck job no longer than this, on the real clock.
constexpr auto kChildShutdownLimit = std::chrono::milliseconds(500);

class QuitProcess final : public Session {
public:
    QuitProcess() : Session(kChildShutdownLimit) {}

private:
    void TestBody() override {}
};

// How the child ends when the program did not: 0 is the program's own exit code. The child leaves with
// _exit wherever it stops: a destructor would join the stuck worker.
enum ChildEnd : int { kDidNotRecord = 70, kNoSaveStuck = 71, kNoExitInTime = 72, kOtherExitCode = 73 };

[[noreturn]] void quit_while_a_journal_save_sticks(const std::function<void(Session&)>& quit) {
    upload::set_write_point_hook(stick_journal_saves);
    auto* t = new QuitProcess();  // never destroyed: the process ends first
    t->request_recording(kZoom, "video");
    if (!t->advance_until([&] { return t->desktop->nub_on() && t->service->count(local_service::Route::InitUpload) == 1; },
                          20s)) {
        ::_exit(kDidNotRecord);
    }
    t->advance(1s);
    // A stuck worker keeps work in flight: from here virtual time moves on without waiting long for it.
    t->clock->set_settle_limit(20ms);
    g_saves_stick = true;
    quit(*t);
    // The bound counts from the quit: the file's time and the upload's.
    const auto bound = kFinishingExitLimit + kQuitUploadLimit + 1s;
    t->advance(2s);  // capture ends and the file is finished, at the media's own pace
    for (auto moved = std::chrono::nanoseconds(2s); moved < bound && !t->app_->exit_code(); moved += 250ms) {
        t->step(250ms);
    }
    if (g_stuck_saves.load() == 0) ::_exit(kNoSaveStuck);
    const std::optional<int> code = t->app_->exit_code();
    if (!code) ::_exit(kNoExitInTime);
    if (*code != 0) ::_exit(kOtherExitCode);
    // As the program's main goes on once its loop has ended: the runtime cannot be joined while the save is
    // stuck, and the shutdown limit ends the process with its exit code.
    t->poller->shutdown();
    t->app_.reset();
    ::_exit(*code);
}

struct StuckSaveCase {
    const char* name;
    std::function<void(Session&)> quit;
};

void PrintTo(const StuckSaveCase& c, std::ostream* out) { *out << c.name; }

class StuckJournalSave : public ::testing::TestWithParam<StuckSaveCase> {};

TEST_P(StuckJournalSave, AQuitEndsTheProgramWithinItsLimitsAndTheShutdownLimit) {
    // The child's folders go under this one, which the test removes: the child never removes its own.
    tandrel::testing::TempDir child_tmp;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TMPDIR", child_tmp.path().c_str(), 1);
        quit_while_a_journal_save_sticks(GetParam().quit);
    }
    int status = 0;
    pid_t ended = 0;
    // Real time, far beyond what the child takes to record and to move its clock on: a program that never
    // ends fails the test here instead of holding the suite.
    for (int tenth = 0; tenth < 3000 && ended == 0; ++tenth) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the program was still there 300 s after it started";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    switch (WEXITSTATUS(status)) {
        case 0: break;
        case kDidNotRecord: FAIL() << "the recording did not start"; break;
        case kNoSaveStuck: FAIL() << "no journal save was made after the quit"; break;
        case kNoExitInTime: FAIL() << "the program had not asked to end when the quit's limits had passed"; break;
        case kOtherExitCode: FAIL() << "the program ended with another code"; break;
        default: FAIL() << "the program ended with " << WEXITSTATUS(status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Session, StuckJournalSave,
    ::testing::Values(StuckSaveCase{"stop and quit",
                                    [](Session& t) {
                                        system_quit(t);
                                        t.backend->pump();
                                        const auto dialogs = t.backend->dialogs();
                                        if (dialogs.size() == 1) (void)t.backend->answer_dialog(dialogs[0].id, true);
                                    }},
                      StuckSaveCase{"a power-off's quit", power_off_quit}),
    name_of_case);

struct ThrownCase {
    const char* name;
    const char* throws_at;  // the desktop call that throws
    bool stop;              // the user stops the recording first
};

void PrintTo(const ThrownCase& c, std::ostream* out) { *out << c.name; }

class Thrown : public Session, public ::testing::WithParamInterface<ThrownCase> {};

TEST_P(Thrown, ASessionEndedByAnExceptionLetsGoOfTheRegistrationBeforeTheFlagAndSettlesTheTray) {
    const auto& c = GetParam();
    diagnostics::Capture lines;
    std::atomic<bool> thrown{false};
    std::optional<bool> registered_at_rest;
    std::optional<bool> flag_held_at_rest;
    std::optional<bool> capturing_at_rest;
    desktop->set_observer([&](const std::string& line) {
        if (line == c.throws_at && !thrown.exchange(true)) throw std::runtime_error("the desktop went away");
        if (line == "tray idle") {
            // Until the flag goes no start can slip in: the registration must be gone by then.
            registered_at_rest = app().state<RecorderState>().has_session();
            flag_held_at_rest = app().state<RecordingFlag>().is_held();
            // Nor may the next recording meet this one's capture still running.
            const auto streams = (*host)->media().streams();
            capturing_at_rest = std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.capturing; });
        }
    });
    request_recording(kZoom, "video");
    if (c.stop) {
        ASSERT_TRUE(advance_until([&] { return desktop->nub_on(); }, 20s));
        advance(2s);
        EXPECT_TRUE(bridge::desktop_control_recording(app(), live_capture_id(), bridge::CaptureAction::Stop));
    }
    ASSERT_TRUE(advance_until([&] { return thrown.load() && !app().state<RecordingFlag>().is_held(); }, 20s));
    EXPECT_EQ(count_lines(lines, "the recording session failed: the desktop went away"), 1u) << lines.text();
    EXPECT_FALSE(recording_live());
    EXPECT_THAT(desktop_calls(), Contains("tray recording Zoom"));
    EXPECT_EQ(describe(desktop->tray_view()), "idle");
    ASSERT_TRUE(registered_at_rest && flag_held_at_rest) << ::testing::PrintToString(desktop_calls());
    EXPECT_FALSE(*registered_at_rest);
    EXPECT_TRUE(*flag_held_at_rest);
    EXPECT_FALSE(capturing_at_rest.value_or(true));
    ASSERT_TRUE(advance_until([&] { return !page_events(kCaptureEvent).empty() && page_events(kCaptureEvent).back().is_null(); }, 1s));
}

INSTANTIATE_TEST_SUITE_P(Session, Thrown,
                         ::testing::Values(ThrownCase{"while recording", "nub on", false},
                                           ThrownCase{"while stopping", "nub off", true}),
                         name_of_case);

}  // namespace
}  // namespace tandrel::recorder::testing
