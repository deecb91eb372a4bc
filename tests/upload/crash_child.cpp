// A stand-in for the recording engine in its own process, for the crash tests: it writes a growing
// recording (the shared byte pattern) and uploads it with run_upload, and ends itself with SIGKILL at the
// Nth write point of the upload (see upload/write_points.hpp).
//
//   upload_crash_child JOURNAL API_BASE CRASH_AT TOTAL_BYTES
//   stdin:  "session ACCESS REFRESH"
//   stdout: "outcome {debug text}" when the upload ends before the Nth point
//
// The file grows to TOTAL_BYTES at once and the capture finishes as soon as the service has stored the
// second part, from inside that write point, so the same points come on every run: some while recording,
// the rest after it (a part's journal save runs beside the next part's request, so those two may swap).
// The tokens come on stdin rather than the command line, where any process could read them.

#include "upload/uploader.hpp"
#include "upload/write_points.hpp"

#include "auth/memory_token_store.hpp"
#include "upload_fixture.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

using namespace tandrel;

namespace {

std::atomic<long> g_crash_at{0};
std::atomic<long> g_points{0};
std::atomic<int> g_parts{0};
std::uint64_t g_total = 0;
std::optional<runtime::WatchSender<records::FileProgress>> g_progress;

void at_write_point(upload::WritePoint point) {
    if (++g_points == g_crash_at.load()) ::kill(::getpid(), SIGKILL);
    if (point == upload::WritePoint::PartStored && ++g_parts == 2 && g_progress) {
        g_progress->send({g_total, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                          true});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fmt::print(stderr, "usage: upload_crash_child JOURNAL API_BASE CRASH_AT TOTAL_BYTES\n");
        return 2;
    }
    const std::filesystem::path journal_path = argv[1];
    auto loaded = upload::journal::Journal::load(journal_path);
    if (!loaded) {
        fmt::print(stderr, "{}\n", loaded.error().message);
        return 1;
    }
    g_crash_at = std::stol(argv[3]);
    g_total = std::stoull(argv[4]);

    std::string line;
    std::string word, access, refresh;
    if (!std::getline(std::cin, line) || !(std::istringstream(line) >> word >> access >> refresh) || word != "session") {
        fmt::print(stderr, "the first line must be the session\n");
        return 2;
    }
    // The client's idle connections belong to the runtime's context, so the runtime must outlive the client.
    runtime::Runtime rt;
    auto store = std::make_shared<auth::tokens::MemoryTokenStore>(auth::tokens::Tokens{access, refresh});
    auto api = std::make_shared<auth::api::ApiClient>(argv[2], store);

    {
        const std::string bytes = upload::testing::pattern(0, g_total);
        std::ofstream(loaded->file, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto [progress, watching] = runtime::watch(records::FileProgress{g_total, std::nullopt, false});
    g_progress = std::move(progress);
    upload::set_write_point_hook(&at_write_point);

    auto upload = rt.spawn(upload::uploader::run_upload(journal_path, upload::uploader::UploadPolicy::standard(), api,
                                                        watching, std::nullopt));
    auto outcome = upload.join_blocking();
    if (outcome) fmt::print("outcome {}\n", outcome->debug_text());
    std::fflush(stdout);
    return 0;
}
