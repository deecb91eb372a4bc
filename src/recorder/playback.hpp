#pragma once

// Local playback of the last finished recording: a copy of its own in the playback folder (a hard link
// where the file system allows, else a copy), offered to the main window as "desktop-playback" and served
// through the scheme "tandrel-recording" with range answers of at most 8 MiB.
//
// The kept file is made before the recording's final progress is published, because the upload may
// finalise and delete the recording the moment it sees that progress; a link made earlier shares the
// file's inode and so ends up holding the finished file. The playback folder is the user's alone (0700)
// and its files are 0600.

#include "recorder/kind.hpp"
#include "shell/app.hpp"
#include "shell/uri_scheme.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::recorder::playback {

inline constexpr const char* kScheme = "tandrel-recording";
inline constexpr const char* kPlaybackEvent = "desktop-playback";
inline constexpr std::uint64_t kMaxRangeBytes = 8 * 1024 * 1024;

struct Playback {
    std::string capture_id;
    std::optional<std::string> url;  // "tandrel-recording://localhost/{capture id}", none when nothing was kept
    friend bool operator==(const Playback&, const Playback&) = default;
};

// "captureId", "url" (null when nothing was kept).
nlohmann::ordered_json to_json(const Playback& playback);

struct KeptFile {
    std::filesystem::path path;
    std::string_view mime;  // "video/webm" or "audio/webm"
    friend bool operator==(const KeptFile&, const KeptFile&) = default;
};

// The managed state: the current playback and its kept file, replaced whole by each offer.
class LocalPlayback {
public:
    void replace(Playback playback, std::optional<KeptFile> kept);
    std::optional<Playback> current() const;
    // The kept file when `name` is the current capture id, byte for byte, and a file was kept.
    std::optional<KeptFile> file(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<Playback, std::optional<KeptFile>>> current_;
};

// The application data folder joined with "playback"; none when it cannot be resolved.
std::optional<std::filesystem::path> playback_dir(const shell::AppHandle& app);

// Registers an empty LocalPlayback and empties the playback folder.
void install(const shell::AppHandle& app);

// Removes the folder's regular files and symbolic links (the links themselves, never what they point
// to); subfolders and what they hold stay. Every failure is ignored.
void clear(const std::filesystem::path& folder);

// A kept file being made for a recording that is still being finished: the link, or an open descriptor
// of the recording to copy from once it is finished. Releasing it unused removes what it made.
class PreparedKeep {
public:
    PreparedKeep(PreparedKeep&& other) noexcept;
    PreparedKeep& operator=(PreparedKeep&&) = delete;
    PreparedKeep(const PreparedKeep&) = delete;
    PreparedKeep& operator=(const PreparedKeep&) = delete;
    ~PreparedKeep();

private:
    friend std::optional<PreparedKeep> prepare_keep(const shell::AppHandle&, const std::string&,
                                                    const std::filesystem::path&);
    friend void offer_recording(const shell::AppHandle&, const std::string&, std::optional<PreparedKeep>,
                                records::RecordingKind);
    PreparedKeep() = default;

    std::filesystem::path target_;
    bool linked_ = false;
    int source_fd_ = -1;  // for the copy when linking failed
    bool used_ = false;
};

// Before the file is finished: empties the playback folder and links the recording there (or opens it
// for a copy later). None when the playback folder is unknown or cannot be made ("playback: could not
// keep the recording: {}").
std::optional<PreparedKeep> prepare_keep(const shell::AppHandle& app, const std::string& capture_id,
                                         const std::filesystem::path& recording);

// After the file is finished (with what prepare_keep made; none when the file could not be finished):
// stores the playback and tells the main window.
void offer_recording(const shell::AppHandle& app, const std::string& capture_id, std::optional<PreparedKeep> kept,
                     records::RecordingKind recording_kind);

// The page command `desktop_playback`: the current playback, or null.
nlohmann::ordered_json desktop_playback(const shell::AppHandle& app);

// The answer to a request for `kept` with an optional Range header text. A 200 answer carries the whole
// file as a body stream read in bounded pieces, never the file in memory.
shell::UriResponse respond_with(const std::optional<KeptFile>& kept, const std::optional<std::string>& range);

// The requested name of an address path: no query, no leading or trailing "/", not percent-decoded.
std::string requested_name(std::string_view path_and_query);

// The Range header's value when every byte is a tab or lies from 32 to 126; else none.
std::optional<std::string> usable_range(std::optional<std::string_view> header);

// The scheme's handler: answers from the blocking pool, never blocks the caller.
void serve(const shell::AppHandle& app, shell::UriRequest request, shell::UriResponder responder);

}  // namespace tandrel::recorder::playback
