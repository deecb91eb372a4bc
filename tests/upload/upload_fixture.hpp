#pragma once

// What the uploader's tests share: the loopback service on a virtual clock, a signed-in API client, a
// recordings folder, and a recording file that grows with bytes that differ at every offset (so a part
// sent from the wrong offset never matches).

#include "records/file_progress.hpp"
#include "upload/journal.hpp"
#include "upload/outcome.hpp"

#include "auth/api_client.hpp"
#include "auth/memory_token_store.hpp"
#include "diagnostics/capture.hpp"
#include "local_service/local_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::upload::uploader {
inline void PrintTo(const UploadOutcome& outcome, std::ostream* out) { *out << outcome.debug_text(); }
}  // namespace tandrel::upload::uploader

namespace tandrel::upload::testing {

constexpr std::uint64_t MiB = 1024 * 1024;

// The recording's byte at `offset`, a function of the offset alone.
inline char pattern_byte(std::uint64_t offset) {
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<char>(x >> 17);
}
std::string pattern(std::uint64_t offset, std::uint64_t length);

std::string sha256_hex(std::string_view bytes);
std::string file_bytes(const std::filesystem::path& path);

// A journal as the recording engine writes it after the first frame.
journal::Journal new_journal(const std::filesystem::path& dir, const Uuid& id,
                             std::string app_id = "us.zoom.xos", std::string app_name = "Zoom",
                             records::RecordingKind kind = records::RecordingKind::Video);

// The recording file of a journal, appended to as the engine would, publishing FileProgress.
class GrowingFile {
public:
    explicit GrowingFile(std::filesystem::path path);

    runtime::WatchReceiver<records::FileProgress> receiver() const { return first_; }
    // Appends the pattern's next `bytes` bytes and publishes the new size.
    void grow(std::uint64_t bytes);
    // Publishes the final value with a stop time and lets go of the sending end.
    void finish(UtcTime stopped_at);
    // Lets go of the sending end without a final value (the engine went away).
    void abandon();
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    runtime::WatchSender<records::FileProgress> sender_;
    runtime::WatchReceiver<records::FileProgress> first_;  // handed out, also after the sender is gone
};

// A file outside the recordings folder, with bytes of its own: where a link in a recording's place leads.
struct OutsideFile {
    OutsideFile();

    tandrel::testing::TempDir dir;
    std::filesystem::path path = dir / "elsewhere.bin";
    std::string bytes = pattern(7, 3 * MiB + 11);
};

// Something other than the regular file the engine wrote, put at a recording's name, and the kind of entry
// that is left there.
struct StandIn {
    const char* name;
    std::function<void(const std::filesystem::path&)> put;
    std::filesystem::file_type left;
};

// A link to `outside`, a link to nothing, a pipe and a folder.
std::vector<StandIn> stand_ins(const OutsideFile& outside);

// How many of the diagnostic lines captured so far contain `needle`.
std::size_t lines_containing(const diagnostics::Capture& captured, std::string_view needle);

class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture();

    // Polls in real time and moves virtual time on by `step` between looks, so that retries and wakes
    // come due; time moves only while no request of `api` is between the client and the service (see
    // quiet), so that no request sees virtual time pass while its bytes are still on the way.
    bool drive_until(const std::function<bool()>& done, std::chrono::nanoseconds step = std::chrono::seconds(1),
                     std::chrono::milliseconds real_limit = std::chrono::seconds(30));
    // Moves virtual time on by `span` in steps of `step`, letting sockets work in between.
    void advance(std::chrono::nanoseconds span, std::chrono::nanoseconds step = std::chrono::seconds(1));

    // No exchange is being read or answered by the service, and every request in flight on the fixture's
    // client is one the service holds on purpose.
    bool quiet() const;

    std::filesystem::path write_journal(const journal::Journal& journal);
    // The meeting id of the one recording the service holds (empty when there is none).
    std::string only_meeting_id() const;
    // Every part request of the recording `meeting_id` (of the only one, when empty) carried the file's
    // bytes at the part's offset.
    void expect_parts_match(const std::string& file, std::string meeting_id = {}) const;
    void expect_no_violations() const;

    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    std::shared_ptr<auth::tokens::MemoryTokenStore> store = std::make_shared<auth::tokens::MemoryTokenStore>();
    tandrel::testing::TempDir dir;
    std::unique_ptr<local_service::LocalService> service;
    std::unique_ptr<runtime::Runtime> rt;
    std::shared_ptr<http::Client> http = std::make_shared<http::Client>();
    std::shared_ptr<auth::api::ApiClient> api;
    UtcTime started_at;

    void TearDown() override;
};

}  // namespace tandrel::upload::testing
