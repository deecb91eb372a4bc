// A stand-in for the recording engine in its own process, for the crash tests: it writes a growing
// recording file (the shared byte pattern) and uploads it with run_upload until the test kills it.
//
//   upload_crash_child JOURNAL API_BASE FIRST_BACKOFF_SECONDS
//   stdin:  "session ACCESS REFRESH" first, then "grow BYTES" and "finish" lines
//   stdout: "outcome {debug text}" if the upload ever ends
//
// The tokens come on stdin rather than the command line, where any process could read them.

#include "upload/uploader.hpp"

#include "auth/memory_token_store.hpp"
#include "upload_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using namespace tandrel;

int main(int argc, char** argv) {
    if (argc != 4) {
        fmt::print(stderr, "usage: upload_crash_child JOURNAL API_BASE FIRST_BACKOFF_SECONDS\n");
        return 2;
    }
    const std::filesystem::path journal_path = argv[1];
    auto loaded = upload::journal::Journal::load(journal_path);
    if (!loaded) {
        fmt::print(stderr, "{}\n", loaded.error().message);
        return 1;
    }

    std::string line;
    std::string word, access, refresh;
    if (!std::getline(std::cin, line) || !(std::istringstream(line) >> word >> access >> refresh) || word != "session") {
        fmt::print(stderr, "the first line must be the session\n");
        return 2;
    }
    auto store = std::make_shared<auth::tokens::MemoryTokenStore>(auth::tokens::Tokens{access, refresh});
    auto api = std::make_shared<auth::api::ApiClient>(argv[2], store);
    auto policy = upload::uploader::UploadPolicy::standard();
    policy.first_backoff = std::chrono::seconds(std::stoll(argv[3]));
    policy.max_backoff = std::max(policy.max_backoff, policy.first_backoff);

    runtime::Runtime rt;
    auto [progress, watching] = runtime::watch(records::FileProgress{});
    std::ofstream file(loaded->file, std::ios::binary | std::ios::trunc);
    auto upload = rt.spawn(upload::uploader::run_upload(journal_path, policy, api, watching, std::nullopt));

    std::uint64_t size = 0;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        command >> word;
        if (word == "grow") {
            std::uint64_t bytes = 0;
            command >> bytes;
            const std::string more = upload::testing::pattern(size, bytes);
            file.write(more.data(), static_cast<std::streamsize>(more.size()));
            file.flush();
            size += bytes;
            progress.send({size, std::nullopt, false});
        } else if (word == "finish") {
            file.close();
            progress.send({size, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), true});
            progress = {};
            break;
        }
    }
    auto outcome = upload.join_blocking();
    if (outcome) fmt::print("outcome {}\n", outcome->debug_text());
    std::fflush(stdout);
    return 0;
}
