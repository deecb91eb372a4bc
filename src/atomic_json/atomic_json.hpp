#pragma once

// Replacing a JSON file of ours so that it survives a crash or a power loss in a readable state: a reader
// sees the complete old text or the complete new one, and the new text is on stable storage before
// write_json_atomic returns. The upload journals and "settings.json" are written only through here.
//
// No lock is taken: two writers of one target each use their own temporary file and the later rename
// wins. Every call blocks for the file I/O and two flushes (the file, then its folder).

#include "common/json_parse.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tandrel::atomic_json {

// The target's full path text, ".", a new random UUID (hyphenated, lower case) and ".tmp": a sibling of
// the target whose name starts with the target's file name.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// The target whose temporary sibling `candidate` would be, when its name is one temporary_path makes (the
// UUID in its lower-case hyphenated form); none for any other name. A killed writer leaves such a file.
std::optional<std::filesystem::path> temporary_target(const std::filesystem::path& candidate);

// Creates (mode 0600) or truncates the file, writes all bytes, flushes them to stable storage and closes
// it. The error is the system's ("no such file or directory").
Result<void> write_synced(const std::filesystem::path& path, std::string_view bytes);

// Flushes the folder that holds the target; failures are ignored, and a bare file name does nothing.
void sync_parent(const std::filesystem::path& target);

// Writes the value as indented JSON (json::pretty_text: two spaces, no final newline) to a temporary
// sibling, flushes it, renames it over the target and flushes the folder. The file's mode is 0600
// whatever the replaced file's was. Errors:
//   the serialiser's own (e.g. "a string is not valid UTF-8 text"): no file created or changed;
//   "could not write {temporary path}: {cause}": temporary file removed, target unchanged;
//   "could not replace {target}: {cause}": temporary file removed, target unchanged.
Result<void> write_json_atomic(const std::filesystem::path& target, const json::Json& value);

// The same for text already made by json::pretty_text, so that a value can be turned into text where it
// lives and written elsewhere (the I/O on another thread, the value free to change meanwhile). Errors as
// write_json_atomic's after the serialiser.
Result<void> write_text_atomic(const std::filesystem::path& target, std::string_view text);

// The same for any value that converts to an ordered JSON value (a type with
// `void to_json(nlohmann::ordered_json&, const T&)`); a conversion that throws is answered as an error.
template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, json::Json> && std::is_constructible_v<json::Json, const T&>)
Result<void> write_json_atomic(const std::filesystem::path& target, const T& value) {
    json::Json converted;
    try {
        converted = json::Json(value);
    } catch (const std::exception& error) {
        return fail("could not convert the value to JSON: {}", error.what());
    }
    return write_json_atomic(target, converted);
}

}  // namespace tandrel::atomic_json
