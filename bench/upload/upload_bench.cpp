// Upload throughput on loopback: a finished 200 MiB recording goes to the local service through
// run_upload, and the same bytes in the same 8 MiB parts go to the same part address through curl, one
// part after the other. The uploader's wall time should stay within 1.1 times curl's.
//
//   upload_bench [MiB]        exit status 1 when the ratio is above 1.1
//
// Besides wall time it reports CPU seconds: this process while the uploader runs (the uploader and the
// service, which share it), curl's own, and this process while curl runs (the service alone), so the
// uploader's share is the first less the last.

#include "upload/journal.hpp"
#include "upload/protocol.hpp"
#include "upload/uploader.hpp"

#include "auth/memory_token_store.hpp"
#include "local_service/local_service.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace tandrel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const std::uint64_t size = mib * 1024 * 1024;
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("upload-bench-{}", Uuid::random_v4().to_string());
    std::filesystem::create_directories(folder);

    const Uuid id = Uuid::random_v4();
    upload::journal::Journal journal;
    journal.client_start_id = id;
    journal.app_bundle_id = "tandrel.screen";
    journal.app_name = "Screen";
    journal.file = upload::journal::recording_path(folder, id);
    journal.started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    journal.stopped_at = journal.started_at;
    journal.capture_done = true;
    journal.width = 1920;
    journal.height = 1080;
    {
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(1024 * 1024 / 8);
        std::ofstream out(journal.file, std::ios::binary);
        for (std::uint64_t written = 0; written < size; written += 1024 * 1024) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), 1024 * 1024);
        }
    }
    const auto journal_path = upload::journal::journal_path(folder, id);
    if (!upload::journal::save(journal_path, journal)) return 2;

    local_service::LocalService service;
    const auto session = service.create_session();
    auto store = std::make_shared<auth::tokens::MemoryTokenStore>(auth::tokens::Tokens{session.access_token, session.refresh_token});
    auto api = std::make_shared<auth::api::ApiClient>(service.base_url(), store);
    runtime::Runtime rt;

    // The uploader.
    auto [complete, progress] = runtime::watch(records::FileProgress{size, journal.stopped_at, true});
    const auto ours_start = Clock::now();
    const double ours_cpu_start = cpu_seconds(RUSAGE_SELF);
    auto outcome = rt.block_on(upload::uploader::run_upload(journal_path, upload::uploader::UploadPolicy::standard(), api,
                                                            progress, std::nullopt));
    const double ours = seconds_since(ours_start);
    const double ours_cpu = cpu_seconds(RUSAGE_SELF) - ours_cpu_start;
    if (!outcome.is(upload::uploader::UploadOutcome::Kind::Finalized)) {
        fmt::print(stderr, "the upload did not finish: {}\n", outcome.debug_text());
        return 2;
    }

    // curl, to a second recording on the same service, part by part from files cut beforehand.
    upload::protocol::CreateRecording request;
    request.meeting_space_id = "desktop:" + Uuid::random_v4().to_string();
    request.client_start_id = Uuid::parse(request.meeting_space_id.substr(8)).value();
    request.title = "Screen recording";
    request.capture_width = 1920;
    request.capture_height = 1080;
    auto created = rt.block_on(upload::protocol::create_recording(*api, request));
    if (!created) return 2;
    auto init = rt.block_on(upload::protocol::init_upload(*api, created->meeting_id));
    if (!init) return 2;
    const std::string base = upload::protocol::upload_base(*api, init->upload_base_url);

    // The file was deleted once finalised: write it again, cut into parts.
    std::vector<std::filesystem::path> parts;
    {
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(1024 * 1024 / 8);
        std::ofstream out;
        for (std::uint64_t written = 0; written < size; written += 1024 * 1024) {
            if (written % upload::uploader::PART_SIZE == 0) {
                parts.push_back(folder / fmt::format("part-{}", parts.size() + 1));
                out = std::ofstream(parts.back(), std::ios::binary);
            }
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), 1024 * 1024);
        }
    }
    // The credential goes in a header file, not on curl's command line. "Expect:" keeps curl from waiting a
    // second per part for a "100 Continue" the service never sends.
    const auto headers = folder / "headers";
    {
        std::ofstream out(headers);
        out << "Authorization: Bearer " << session.access_token << "\nContent-Type: application/octet-stream\nExpect:\n";
    }
    std::filesystem::permissions(headers, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string command = "curl -s -f -o /dev/null";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) command += " --next -s -f -o /dev/null";
        command += fmt::format(" -H @{} -X POST --data-binary @{} '{}'", headers.string(), parts[i].string(),
                               upload::protocol::part_address(base, created->meeting_id, static_cast<std::uint32_t>(i + 1)));
    }
    const auto curl_start = Clock::now();
    const double service_cpu_start = cpu_seconds(RUSAGE_SELF);
    const double curl_cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const int status = std::system(command.c_str());
    const double curl = seconds_since(curl_start);
    const double curl_cpu = cpu_seconds(RUSAGE_CHILDREN) - curl_cpu_start;
    const double service_cpu = cpu_seconds(RUSAGE_SELF) - service_cpu_start;
    std::filesystem::remove_all(folder);
    if (status != 0) {
        fmt::print(stderr, "curl failed with status {}\n", status);
        return 2;
    }

    const double ratio = ours / curl;
    fmt::print("{} MiB in {} parts: uploader {:.3f} s ({:.0f} MiB/s), curl {:.3f} s ({:.0f} MiB/s), ratio {:.2f}\n", mib,
               parts.size(), ours, static_cast<double>(mib) / ours, curl, static_cast<double>(mib) / curl, ratio);
    fmt::print("cpu: uploader and service {:.3f} s, curl {:.3f} s, service alone while curl ran {:.3f} s\n", ours_cpu,
               curl_cpu, service_cpu);
    return ratio <= 1.1 ? 0 : 1;
}
