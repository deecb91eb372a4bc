#include "demo.hpp"

#include "auth/memory_token_store.hpp"
#include "call_scenario.hpp"
#include "conversation.hpp"
#include "echo_meter.hpp"
#include "file_checks.hpp"
#include "local_service/local_service.hpp"
#include "recording.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace tandrel::demo {

namespace {

void say(const std::string& line) { std::fprintf(stderr, "tandrel-demo: %s\n", line.c_str()); }

// A fresh folder of the demo's own under the system's temporary folder, removed at the end.
class DataFolder {
public:
    static Result<DataFolder> create() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = fmt::format("{}/tandrel-demo-XXXXXX", base && *base ? base : "/tmp");
        if (::mkdtemp(pattern.data()) == nullptr) return fail("could not create a data folder under {}", pattern);
        return DataFolder(pattern);
    }
    DataFolder(DataFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    DataFolder& operator=(DataFolder&&) = delete;
    ~DataFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit DataFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

struct ServiceCounts {
    std::size_t parts = 0;
    std::size_t tails = 0;
};

std::optional<local_service::RecordingRecord> find_recording(const local_service::LocalService& service,
                                                            const std::string& client_start_id) {
    for (auto& record : service.recordings()) {
        if (record.client_start_id == client_start_id) return record;
    }
    return std::nullopt;
}

std::string counted(std::size_t n, const char* thing) { return fmt::format("{} {}{}", n, thing, n == 1 ? "" : "s"); }

std::string thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

Result<std::filesystem::path> keep_file(const std::filesystem::path& file, const std::filesystem::path& folder,
                                        const std::string& name) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("could not create {}: {}", folder.string(), error.message());
    const auto target = folder / name;
    std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return fail("could not copy the recording to {}: {}", target.string(), error.message());
    return target;
}

}  // namespace

int run_demo(const Options& options) {
    const bool video = options.kind == records::RecordingKind::Video;
    auto data = DataFolder::create();
    if (!data) {
        say(data.error().message);
        return 1;
    }

    say("making the voices with espeak-ng and sox");
    auto conversation = make_call_voices(data->path() / "voices");
    if (!conversation) {
        say(conversation.error().message);
        return 1;
    }

    // The real UTC start keeps the journal's and the service's times true to the day.
    auto clock = runtime::VirtualClock::create(std::chrono::system_clock::now());
    runtime::ClockScope clock_scope{clock};

    std::optional<local_service::LocalService> service;
    std::shared_ptr<auth::tokens::MemoryTokenStore> store;
    std::string base_url;
    if (options.service) {
        base_url = options.service->base_url;
        store = std::make_shared<auth::tokens::MemoryTokenStore>(
            auth::tokens::Tokens{options.service->access_token, options.service->refresh_token});
    } else {
        try {
            service.emplace(local_service::ServiceOptions{});
        } catch (const std::exception& error) {
            say(fmt::format("could not start the local service: {}", error.what()));
            return 1;
        }
        const auto session = service->create_session();
        base_url = service->base_url();
        store = std::make_shared<auth::tokens::MemoryTokenStore>(
            auth::tokens::Tokens{session.access_token, session.refresh_token});
    }

    platform::sim::ScopedHost host{clock};
    stage_call(*host, *conversation);

    auto api = std::make_shared<auth::api::ApiClient>(base_url, store);
    auto meter = std::make_shared<EchoMeter>(*conversation);

    std::mutex counts_mutex;
    std::optional<ServiceCounts> while_recording;
    RecordingContext context{
        .clock = clock,
        .host = *host,
        .api = api,
        .tokens = store,
        .meter = meter,
        .at_stop =
            [&](const std::string& client_start_id) {
                if (!service) return;
                auto record = find_recording(*service, client_start_id);
                std::lock_guard lock(counts_mutex);
                while_recording = ServiceCounts{record ? record->parts.size() : 0, record ? record->tails.size() : 0};
            },
    };
    RecordingPlan plan{
        .app_id = std::string{kCallApp},
        .kind = options.kind,
        .seconds = options.seconds,
        .data_home = data->path() / "home",
    };

    say(fmt::format("recording the {} call as {} for {} s (simulated time)", kCallApp, video ? "video" : "audio",
                    options.seconds));
    auto recorded = record_call(plan, context);
    if (!recorded) {
        say(recorded.error().message);
        return 1;
    }

    bool all_good = true;
    std::vector<std::string> problems;
    auto problem = [&](std::string text) {
        all_good = false;
        problems.push_back(std::move(text));
    };

    const auto& file = recorded->kept_file;
    std::error_code size_error;
    const auto size = std::filesystem::file_size(file, size_error);
    auto probe = probe_file(file);
    auto decoded = decode_file(file);
    auto local_sha = sha256_of_file(file);

    std::string upload_line;
    std::string checksum_local = local_sha ? *local_sha : local_sha.error().message;
    std::string checksum_service;
    const auto& outcome = recorded->outcome;
    if (outcome.is(upload::uploader::UploadOutcome::Kind::Finalized)) {
        upload_line = fmt::format("finalized as meeting {}", outcome.meeting_id());
    } else {
        upload_line = outcome.reason().empty() ? std::string{outcome.name()}
                                               : fmt::format("{}: {}", outcome.name(), outcome.reason());
        problem(fmt::format("the upload ended {}", upload_line));
    }

    std::string parts_line = "not counted (the service is not the local one)";
    if (service) {
        const auto final_record = find_recording(*service, recorded->client_start_id);
        const auto during = while_recording.value_or(ServiceCounts{});
        if (final_record) {
            parts_line = fmt::format("{} and {} while recording; {} in all", counted(during.parts, "part"),
                                     counted(during.tails, "tail"), counted(final_record->parts.size(), "part"));
            if (!final_record->finalized) {
                checksum_service = "nothing assembled";
                problem("the service did not assemble the recording");
            } else {
                checksum_service = final_record->sha256;
                if (!local_sha || *local_sha != final_record->sha256) problem("the checksums differ");
            }
        } else {
            parts_line = "the service never saw the recording";
            problem("the service never saw the recording");
        }
        const auto violations = service->violations();
        for (const auto& v : violations) problem(fmt::format("protocol violation: {}", v));
    } else {
        checksum_service = "not available from this service";
    }

    if (!probe) problem(probe.error().message);
    if (!decoded) problem(decoded.error().message);
    if (size_error) problem(fmt::format("could not read the size of {}: {}", file.string(), size_error.message()));
    if (recorded->capture_failed) problem("capture failed during the recording");

    const auto echo = meter->reading();
    std::string echo_line;
    if (echo.misplaced > 0) {
        echo_line = fmt::format("not measured: {} microphone samples were not where the call put them", echo.misplaced);
        problem("the echo could not be measured");
    } else if (auto db = echo.reduction_db()) {
        echo_line = std::isinf(*db) ? std::string{"the echo was removed entirely"}
                                    : fmt::format("reduced by {:.1f} dB", *db);
        echo_line += fmt::format(" ({:.1f} s where only the far side speaks)", static_cast<double>(echo.samples) / 48'000.0);
    } else {
        echo_line = "not measured: the far side never spoke alone";
    }

    std::optional<std::filesystem::path> kept;
    if (options.keep) {
        auto copied = keep_file(file, *options.keep, recorded->client_start_id + ".webm");
        if (copied) {
            kept = *copied;
        } else {
            problem(copied.error().message);
        }
    }

    std::string checksum_verdict;
    if (service && local_sha && !checksum_service.empty()) {
        checksum_verdict = *local_sha == checksum_service ? "equal" : "DIFFERENT";
    }

    fmt::print("\nTandrel demo: a simulated {} call, recorded as {} for {:.1f} s\n", kCallApp, video ? "video" : "audio",
               recorded->recorded_seconds);
    fmt::print("  service    {}\n", service ? fmt::format("local service at {} (fresh store, signed-in test session)", base_url)
                                            : base_url);
    fmt::print("  file       {} bytes, {:.2f} s{}\n", size_error ? std::string{"?"} : thousands(size),
               probe ? probe->duration_seconds : 0.0, kept ? fmt::format(", kept as {}", kept->string()) : "");
    fmt::print("  streams    {}\n", probe ? describe_streams(probe->streams) : probe.error().message);
    if (video) fmt::print("  frames     {}x{}, {} dropped\n", recorded->width, recorded->height, recorded->dropped_video_frames);
    fmt::print("  upload     {}\n", parts_line);
    fmt::print("             {}\n", upload_line);
    fmt::print("  echo       {}\n", echo_line);
    fmt::print("  decode     {}\n", decoded ? "ffmpeg decodes the file without error" : decoded.error().message);
    fmt::print("  sha-256    local   {}\n", checksum_local);
    fmt::print("             service {}{}\n", checksum_service, checksum_verdict.empty() ? "" : "  " + checksum_verdict);
    for (const auto& p : problems) fmt::print("  problem    {}\n", p);
    fmt::print("{}\n", all_good ? "OK" : "FAILED");
    std::fflush(stdout);
    return all_good ? 0 : 1;
}

}  // namespace tandrel::demo
