/*
 * Builds a test bench for uploads in which the expected bytes can be computed from an offset.
 * GrowingFile appends pattern bytes to a file on disk and then publishes the new size, so a holder
 * of its receiver learns how far it may read. ServiceFixture puts the service and the runtime on
 * one virtual clock, stores a session's tokens before it builds the API client, and lets time move
 * while quiet() holds. After a run, expect_parts_match compares the part requests the service
 * recorded with the file's bytes.
 */
#include "upload_fixture.hpp"

#include "testing/drive.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

namespace tandrel::upload::testing {

// Neighbouring stretches join without a seam: pattern(0, 5) followed by pattern(5, 3) equals
// pattern(0, 8). GrowingFile relies on this when it appends.
std::string pattern(std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) out[i] = pattern_byte(offset + i);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and a SHA-256 digest gives 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take the bytes raw, without skipping whitespace. A file that cannot
    // be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

journal::Journal new_journal(const std::filesystem::path& dir, const Uuid& id, std::string app_id,
                             std::string app_name, records::RecordingKind kind) {
    journal::Journal j;
    j.client_start_id = id;
    j.app_bundle_id = std::move(app_id);
    j.app_name = std::move(app_name);
    j.file = journal::recording_path(dir, id);
    using namespace std::chrono;
    // The same instant as ServiceFixture's started_at, half a second past 09:00 on 1 January 2024;
    // change both together.
    j.started_at = sys_days{2024y / January / 1} + 9h + 500ms;
    j.width = 1728;
    j.height = 1117;
    j.kind = kind;
    return j;
}

GrowingFile::GrowingFile(std::filesystem::path path) : path_(std::move(path)) {
    auto [tx, rx] = runtime::watch(records::FileProgress{});
    sender_ = std::move(tx);
    first_ = std::move(rx);
    // Creates the file empty, or empties an existing one, so that its length agrees with size_
    // being 0.
    std::ofstream(path_, std::ios::binary | std::ios::trunc);
}

void GrowingFile::grow(std::uint64_t bytes) {
    const std::string more = pattern(size_, bytes);
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
    // the file before the size is published below.
    std::ofstream(path_, std::ios::binary | std::ios::app).write(more.data(), static_cast<std::streamsize>(more.size()));
    size_ += bytes;
    sender_.send(records::FileProgress{size_, std::nullopt, false});
}

void GrowingFile::finish(UtcTime stopped_at) {
    sender_.send(records::FileProgress{size_, stopped_at, true});
    // Replacing the sender drops the sending end after the final value has gone out. No grow() or
    // finish() belongs after this point.
    sender_ = {};
}

void GrowingFile::abandon() { sender_ = {}; }

OutsideFile::OutsideFile() {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The two link entries hold `outside` by reference, so it must outlive the returned list. The name
// given to `put` should be free, since creating a link or a pipe fails on an existing entry. For
// links, `left` is the type of the link itself, not of what it points to.
std::vector<StandIn> stand_ins(const OutsideFile& outside) {
    return {
        {"a link to a file outside the data folder",
         [&outside](const std::filesystem::path& at) { std::filesystem::create_symlink(outside.path, at); },
         std::filesystem::file_type::symlink},
        {"a link to nothing",
         [&outside](const std::filesystem::path& at) { std::filesystem::create_symlink(outside.dir / "gone.bin", at); },
         std::filesystem::file_type::symlink},
        {"a pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         std::filesystem::file_type::fifo},
        {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); },
         std::filesystem::file_type::directory},
    };
}

std::size_t lines_containing(const diagnostics::Capture& captured, std::string_view needle) {
    const auto lines = captured.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

ServiceFixture::ServiceFixture() {
    local_service::ServiceOptions o;
    o.clock = clock;
    service = std::make_unique<local_service::LocalService>(o);
    rt = std::make_unique<runtime::Runtime>(clock);
    auto session = service->create_session();
    // An EXPECT rather than an ASSERT, because ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(store->save({session.access_token, session.refresh_token}));
    api = std::make_shared<auth::api::ApiClient>(service->base_url(), store, http);
    using namespace std::chrono;
    started_at = sys_days{2024y / January / 1} + 9h + 500ms;
}

// Shuts the runtime down while the whole fixture still exists. Members are destroyed in reverse
// order, so api and http would otherwise go before rt.
void ServiceFixture::TearDown() { rt->shutdown(); }

bool ServiceFixture::quiet() const {
    // Read in this order: a request counts as in flight on the client before its first byte leaves and
    // until its last byte has arrived, and the service counts it as busy or held while it has it, so a
    // request on its way in either direction always shows as more requests in flight than held ones.
    const std::size_t in_flight = http->requests_in_flight();
    if (service->busy_exchanges() != 0) return false;
    // With two requests in flight and one held, one is still travelling and the answer is false;
    // with two and two, or none at all, it is true.
    return in_flight <= service->held_exchanges();
}

bool ServiceFixture::drive_until(const std::function<bool()>& done, std::chrono::nanoseconds step,
                                 std::chrono::milliseconds real_limit) {
    return tandrel::testing::drive_until(*clock, [this] { return quiet(); }, done, step, real_limit);
}

void ServiceFixture::advance(std::chrono::nanoseconds span, std::chrono::nanoseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::chrono::nanoseconds moved{0}; moved < span && std::chrono::steady_clock::now() < deadline;) {
        if (!quiet()) continue;
        // The last step is shortened to what is left: a span of 2.5 s in steps of 1 s moves the
        // clock by 1, 1 and 0.5 s. `moved` then reads 3 s, which only ends the loop.
        clock->advance(std::min(step, span - moved));
        moved += step;
    }
}

std::filesystem::path ServiceFixture::write_journal(const journal::Journal& journal) {
    auto path = journal::journal_path(dir.path(), journal.client_start_id);
    EXPECT_TRUE(journal::save(path, journal));
    return path;
}

std::string ServiceFixture::only_meeting_id() const {
    auto recordings = service->recordings();
    // Two or more recordings also give an empty id, so a test with several must pass the meeting
    // id to expect_parts_match.
    return recordings.size() == 1 ? recordings.front().meeting_id : std::string();
}

void ServiceFixture::expect_parts_match(const std::string& file, std::string meeting_id) const {
    if (meeting_id.empty()) meeting_id = only_meeting_id();
    ASSERT_FALSE(meeting_id.empty());
    // The slashes on both sides keep the id "m-1" from matching a request for "m-12".
    const std::string prefix = "/recordings/" + meeting_id + "/";
    for (const auto& request : service->requests()) {
        if (request.route != local_service::Route::UploadPart || request.body.empty()) continue;
        if (request.target.find(prefix) == std::string::npos) continue;
        const auto at = request.target.find("partNumber=");
        ASSERT_NE(at, std::string::npos);
        // Skips the 11 characters of "partNumber="; the conversion stops at the first character
        // that is not a digit, so further query parameters do no harm.
        const std::uint64_t number = std::stoull(request.target.substr(at + 11));
        // Part numbers start at 1 and parts are 8 MiB apart, so part 3 starts at 16 MiB.
        const std::uint64_t offset = (number - 1) * 8 * MiB;
        ASSERT_LE(offset + request.body.size(), file.size()) << request.target;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
        // EXPECT_EQ would.
        EXPECT_TRUE(request.body == std::string_view(file).substr(offset, request.body.size()))
            << "part " << number << " does not hold the file's bytes at " << offset;
    }
}

void ServiceFixture::expect_no_violations() const {
    const auto violations = service->violations();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(violations.empty()) << violations.front();
}

}  // namespace tandrel::upload::testing
