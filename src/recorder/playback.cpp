/*
 * Keeps the last finished recording playable and answers the page's requests for it. prepare_keep
 * runs while the recording is still being finished and secures its data, by a hard link or an open
 * descriptor; offer_recording later completes the keep, stores it in LocalPlayback and tells the
 * main window. From then on serve takes the name and range out of a request, looks the file up in
 * that same LocalPlayback and lets respond_with build the answer on a blocking thread. The
 * playback folder is emptied at install and before each new keep, so files of earlier recordings
 * do not pile up.
 */
#include "recorder/playback.hpp"

#include "common/os_error.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

namespace tandrel::recorder::playback {

namespace {

// Bounds the memory of one step, both for a streamed answer and for the copy into the playback
// folder.
constexpr std::size_t kStreamPiece = 1024 * 1024;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so exactly one of the two objects closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Hands the descriptor over without closing it; the caller has to close it from here on.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Reads exactly `length` bytes at `offset`; a short read is an error.
Result<std::string> read_exactly(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread may return fewer bytes than asked, so each turn continues at offset + done. It
        // takes an explicit position and leaves the descriptor's own file offset alone.
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("{}", errno_text(errno));
        // Zero means the end of the file came before `length` bytes, for instance because the file
        // shrank after its size was taken. Without this return the loop would never end.
        if (got == 0) return fail("the file ended early");
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The whole file, in pieces of at most 1 MiB, from its own descriptor.
class FileStream final : public shell::BodyStream {
public:
    FileStream(Fd fd, std::uint64_t length) : fd_(std::move(fd)), length_(length) {}
    // Each call reads the next piece and moves the offset on; an empty string marks the end. A
    // file of 2.5 MiB comes as 1 MiB, 1 MiB and 0.5 MiB.
    std::string next() override {
        if (offset_ >= length_) return {};
        const std::uint64_t want = std::min<std::uint64_t>(kStreamPiece, length_ - offset_);
        auto piece = read_exactly(fd_.get(), offset_, want);
        if (!piece) {
            diagnostics::write("playback: could not read the recording: {}", piece.error().message);
            // Content-Length was set before the first piece was read, so a failure here can only
            // cut the body short. Moving the offset to the end makes later calls return empty too
            // instead of trying the read again.
            offset_ = length_;
            return {};
        }
        offset_ += want;
        return std::move(*piece);
    }
    std::uint64_t length() const override { return length_; }

private:
    Fd fd_;
    std::uint64_t length_;
    std::uint64_t offset_ = 0;
};

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// One or more decimal digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    // from_chars accepts no leading "+", so it is removed first. The digit check below then turns
    // away a second sign, blanks and an empty remainder.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for 64 bits ends here as none, which makes parse_range ignore the whole
    // header.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Both ends are inclusive, as in the header itself: first 0 and last 99 are 100 bytes.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// None: the header is ignored and the whole file answered.
std::optional<Span> parse_range(std::string_view text, std::uint64_t size) {
    text = trim(text);
    constexpr std::string_view prefix = "bytes=";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(prefix.size());
    // Of several ranges only the first is kept: "bytes=0-99,200-299" is handled as "0-99". Without
    // a comma, find gives npos and substr takes all the text.
    text = trim(text.substr(0, text.find(',')));
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view left = text.substr(0, dash);
    const std::string_view right = text.substr(dash + 1);
    // The last valid position. An empty file has none, so 0 stands in to keep the subtraction from
    // wrapping; respond_with refuses such a span because its first is not below the size.
    const std::uint64_t end = size == 0 ? 0 : size - 1;
    if (left.empty()) {
        auto suffix = number(right);
        if (!suffix) return std::nullopt;
        // No left side means the last N bytes: "-500" of a 2000-byte file gives 1500 to 1999. A
        // suffix longer than the file starts at 0 instead of wrapping below it.
        return Span{*suffix > size ? 0 : size - *suffix, end};
    }
    auto first = number(left);
    if (!first) return std::nullopt;
    if (right.empty()) return Span{*first, end};
    auto last = number(right);
    if (!last) return std::nullopt;
    // Only the end is clamped to the file. A start past the end is passed on as it is, so that
    // respond_with can answer 416.
    return Span{*first, std::min(*last, end)};
}

// The cause goes to the diagnostics alone; the page gets a bare 500 without a body.
shell::UriResponse server_error(const std::string& cause) {
    diagnostics::write("playback: could not read the recording: {}", cause);
    shell::UriResponse response;
    response.status = 500;
    return response;
}

// Makes the kept file's folder, the user's alone.
Result<void> make_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("{}", error.message());
    // create_directories leaves the mode to the umask and does not touch a folder that already
    // exists. Replacing the permissions gives 0700 in both cases.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 error);
    if (error) return fail("{}", error.message());
    return ok();
}

// Copies from an open descriptor (the recording may already be gone from its folder) into a new 0600 file.
Result<void> copy_from(int source, const std::filesystem::path& target) {
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail("could not create {}: {}", target.string(), errno_text(errno));
    std::string buffer(kStreamPiece, '\0');
    off_t offset = 0;
    for (;;) {
        // Reading goes on to the end of the file instead of to a size taken beforehand, so the
        // copy holds whatever the finished recording contains.
        const ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("could not read the recording: {}", errno_text(errno));
        if (got == 0) break;
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            // write may take only part of the piece; the inner loop repeats until all `got` bytes
            // are out, and only then does the read offset move on.
            const ssize_t put = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(got) - written);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return fail("could not write {}: {}", target.string(), errno_text(errno));
            written += static_cast<std::size_t>(put);
        }
        offset += got;
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // copy counts. release() comes first so that the destructor does not close the same descriptor
    // number again.
    if (::close(out.release()) != 0) return fail("could not write {}: {}", target.string(), errno_text(errno));
    return ok();
}

}  // namespace

nlohmann::ordered_json to_json(const Playback& playback) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["captureId"] = playback.capture_id;
    out["url"] = playback.url ? nlohmann::ordered_json(*playback.url) : nlohmann::ordered_json(nullptr);
    return out;
}

// The playback and its file change together under the lock, so a reader cannot pair one capture's
// id with another's file. The readers below return copies, which stay valid after the next
// replace.
void LocalPlayback::replace(Playback playback, std::optional<KeptFile> kept) {
    std::lock_guard lock(mutex_);
    current_.emplace(std::move(playback), std::move(kept));
}

std::optional<Playback> LocalPlayback::current() const {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    return current_->first;
}

std::optional<KeptFile> LocalPlayback::file(std::string_view name) const {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->first.capture_id != name) return std::nullopt;
    return current_->second;
}

std::optional<std::filesystem::path> playback_dir(const shell::AppHandle& app) {
    auto data = app.app_data_dir();
    if (!data) return std::nullopt;
    return *data / "playback";
}

void install(const shell::AppHandle& app) {
    (void)app.manage(std::make_shared<LocalPlayback>());
    // LocalPlayback starts empty, so nothing could serve files left in the folder by an earlier
    // run.
    if (auto folder = playback_dir(app)) clear(*folder);
}

void clear(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries) {
        std::error_code ignored;
        // The entry's own type, links not followed: a link goes, what it points to stays.
        const auto status = entry.symlink_status(ignored);
        if (ignored) continue;
        if (status.type() == std::filesystem::file_type::directory) continue;
        std::filesystem::remove(entry.path(), ignored);
    }
}

// The moved-from object gets -1 and counts as used, so its destructor neither closes the
// descriptor nor removes the link. That duty passes to the new object; offer_recording takes its
// keep by value and relies on this.
PreparedKeep::PreparedKeep(PreparedKeep&& other) noexcept
    : target_(std::move(other.target_)),
      linked_(other.linked_),
      source_fd_(std::exchange(other.source_fd_, -1)),
      used_(std::exchange(other.used_, true)) {}

PreparedKeep::~PreparedKeep() {
    if (source_fd_ >= 0) ::close(source_fd_);
    if (!used_ && linked_) {
        std::error_code ignored;
        std::filesystem::remove(target_, ignored);
    }
}

std::optional<PreparedKeep> prepare_keep(const shell::AppHandle& app, const std::string& capture_id,
                                         const std::filesystem::path& recording) {
    auto folder = playback_dir(app);
    if (!folder) return std::nullopt;
    if (auto made = make_folder(*folder); !made) {
        diagnostics::write("playback: could not keep the recording: {}", made.error().message);
        return std::nullopt;
    }
    // Has to come before the link: create_hard_link fails when the target name exists, as it would
    // on a second keep for the same capture id. Removing an older link takes away that name only,
    // not a recording still present under another one.
    clear(*folder);
    PreparedKeep keep;
    keep.target_ = *folder / (capture_id + ".webm");
    std::error_code error;
    std::filesystem::create_hard_link(recording, keep.target_, error);
    if (!error) {
        // From here on, dropping the keep without offering it removes the link again.
        keep.linked_ = true;
        return keep;
    }
    // The link's error is dropped: the copy is made from this descriptor once the file is finished.
    keep.source_fd_ = ::open(recording.c_str(), O_RDONLY | O_CLOEXEC);
    // While this descriptor is open the data stays readable, even if the recording is deleted from
    // its own folder before the copy is made.
    if (keep.source_fd_ < 0) {
        diagnostics::write("playback: could not keep the recording: could not open {}: {}", recording.string(), errno_text(errno));
        return std::nullopt;
    }
    return keep;
}

void offer_recording(const shell::AppHandle& app, const std::string& capture_id, std::optional<PreparedKeep> kept,
                     records::RecordingKind recording_kind) {
    std::optional<KeptFile> file;
    if (kept) {
        // Set before anything else, so that the destructor at the end of this function leaves the
        // kept file in place.
        kept->used_ = true;
        bool ready = kept->linked_;
        if (!ready) {
            auto copied = copy_from(kept->source_fd_, kept->target_);
            if (copied) {
                ready = true;
            } else {
                diagnostics::write("playback: could not keep the recording: {}", copied.error().message);
            }
        }
        if (ready) {
            std::error_code ignored;
            // A hard link shares its inode with the recording, so this mode applies to the
            // recording under its own name as well.
            std::filesystem::permissions(kept->target_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, ignored);
            file = KeptFile{kept->target_, recording_kind == records::RecordingKind::Audio ? "audio/webm" : "video/webm"};
        }
    }
    // Without a kept file the playback is still stored and sent, with no url. It replaces the
    // previous one, so requests for the earlier capture id then get 404.
    Playback playback{capture_id, std::nullopt};
    if (file) playback.url = fmt::format("{}://localhost/{}", kScheme, capture_id);
    // Stored before the event goes out: a page that requests the url as soon as it hears of it
    // already finds the file.
    if (auto state = app.try_state<LocalPlayback>()) state->replace(playback, file);
    if (auto sent = app.emit_to("main", kPlaybackEvent, to_json(playback)); !sent) {
        diagnostics::write("playback: could not tell the window: {}", sent.error().message);
    }
}

// Lets a page that was not listening when the event was sent fetch the same JSON later.
nlohmann::ordered_json desktop_playback(const shell::AppHandle& app) {
    auto state = app.try_state<LocalPlayback>();
    auto current = state ? state->current() : std::nullopt;
    return current ? to_json(*current) : nlohmann::ordered_json(nullptr);
}

shell::UriResponse respond_with(const std::optional<KeptFile>& kept, const std::optional<std::string>& range) {
    shell::UriResponse response;
    if (!kept) {
        response.status = 404;
        return response;
    }
    Fd fd(::open(kept->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return server_error(fmt::format("could not open {}: {}", kept->path.string(), errno_text(errno)));
    struct stat info {};
    // The size comes from the open descriptor, not the path, so it belongs to the file the bytes
    // are read from even if the path is removed or replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) {
        return server_error(fmt::format("could not read the size of {}: {}", kept->path.string(), errno_text(errno)));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    response.headers = {{"Content-Type", std::string{kept->mime}},
                        {"Accept-Ranges", "bytes"},
                        {"Access-Control-Allow-Origin", "*"}};
    const std::optional<Span> span = range ? parse_range(*range, size) : std::nullopt;
    if (span) {
        // A start at or past the end cannot be met; in an empty file that is true of every start.
        // The 416 answer names the size so that the client can ask again.
        if (span->first >= size || span->first > span->last) {
            response.status = 416;
            response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            response.headers.emplace_back("Content-Length", "0");
            return response;
        }
        // The span may be shortened to 8 MiB. "bytes=0-" on a 20000000-byte file is answered with
        // "bytes 0-8388607/20000000", and the client asks for the rest from 8388608. The - 1 is
        // there because both ends are inclusive.
        const std::uint64_t last = std::min(span->last, span->first + (kMaxRangeBytes - 1));
        auto bytes = read_exactly(fd.get(), span->first, last - span->first + 1);
        if (!bytes) return server_error(bytes.error().message);
        response.status = 206;
        response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", span->first, last, size));
        response.headers.emplace_back("Content-Length", std::to_string(bytes->size()));
        response.body = std::move(*bytes);
        return response;
    }
    response.status = 200;
    response.headers.emplace_back("Content-Length", std::to_string(size));
    // The stream takes over the descriptor, so the file stays open until the stream is gone, after
    // this function has returned.
    response.stream = std::make_shared<FileStream>(std::move(fd), size);
    return response;
}

// "/abc/?t=1" gives "abc". Slashes inside the name stay, and the result is only compared with the
// current capture id, not used as a path.
std::string requested_name(std::string_view path_and_query) {
    std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
    path = path.substr(0, path.find('#'));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string{path};
}

std::optional<std::string> usable_range(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    // Read as unsigned char, bytes from 128 up count as above 126 and are turned away. A refused
    // header is treated as absent, so the answer is the whole file.
    for (unsigned char c : *header) {
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    }
    return std::string{*header};
}

void serve(const shell::AppHandle& app, shell::UriRequest request, shell::UriResponder responder) {
    // The address as the page wrote it, not percent-decoded: the part after the host.
    std::string_view url = request.url;
    std::string_view rest;
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        const std::string_view after = url.substr(scheme_end + 3);
        const auto path_start = after.find_first_of("/?#");
        rest = path_start == std::string_view::npos ? std::string_view{} : after.substr(path_start);
    } else {
        rest = request.path;
    }
    std::string name = requested_name(rest);
    const std::string* header = request.header("Range");
    std::optional<std::string> range = usable_range(header ? std::optional<std::string_view>(*header) : std::nullopt);
    auto state = app.try_state<LocalPlayback>();
    // Name and range are strings of their own here, because the views above point into the
    // request, which ends with this call.
    auto answer = [state, name = std::move(name), range = std::move(range), responder = std::move(responder)] {
        const auto kept = state ? state->file(name) : std::nullopt;
        responder.respond(respond_with(kept, range));
    };
    // The work is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // frame, while the captures of this temporary lambda would be gone once it is destroyed, with
    // the task still waiting.
    app.runtime().spawn_detached([](decltype(answer) work) -> runtime::Task<void> {
        auto done = co_await runtime::spawn_blocking(std::move(work));
        (void)done;
    }(std::move(answer)));
}

}  // namespace tandrel::recorder::playback
