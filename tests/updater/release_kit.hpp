#pragma once

// What update tests publish: minisign keys made at test time with the real `minisign` tool (never a key
// kept in the repository), signatures made by it, and release archives built entry by entry with
// libarchive, so that a test can also write entries that no ordinary archiver would (absolute paths, "..",
// links out of the bundle, device files).

#include "testing/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::updater::testing {

std::string base64(std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

struct SignOptions {
    bool legacy = false;  // "Ed" over the data itself instead of "ED" over its BLAKE2b-512 hash
    std::string trusted_comment = "timestamp:1797431274\tfile:Tandrel.app.tar.gz";
};

// A key pair in a folder of its own, made by `minisign -G -W`.
class SigningKey {
public:
    SigningKey();

    // The base64 text of the public-key file: what the program is configured with.
    std::string public_key() const;
    // The base64 text of the ".minisig" file that `minisign -S` writes for `data`.
    std::string sign(std::string_view data, const SignOptions& options = {}) const;
    // What `minisign -V` says about `data` and a signature text (base64 of the signature file).
    bool minisign_accepts(std::string_view data, std::string_view signature) const;

    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    tandrel::testing::TempDir dir_;
};

struct ArchiveEntry {
    enum class Type { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
    std::string path;
    Type type = Type::File;
    std::string content;  // a file's bytes
    std::string link;     // a link's target
    unsigned mode = 0644;

    static ArchiveEntry file(std::string path, std::string content, unsigned mode = 0644) {
        return {std::move(path), Type::File, std::move(content), "", mode};
    }
    static ArchiveEntry folder(std::string path) { return {std::move(path), Type::Folder, "", "", 0755}; }
    static ArchiveEntry symlink(std::string path, std::string target) {
        return {std::move(path), Type::Symlink, "", std::move(target), 0777};
    }
    static ArchiveEntry hardlink(std::string path, std::string target) {
        return {std::move(path), Type::Hardlink, "", std::move(target), 0644};
    }
    static ArchiveEntry special(std::string path, Type type) { return {std::move(path), type, "", "", 0666}; }
};

// A gzip-compressed tar archive (the release format) of exactly these entries, in this order.
std::string make_archive(const std::vector<ArchiveEntry>& entries);

// A release archive of a bundle named `name` (e.g. "Tandrel.app") holding these files (path inside the
// bundle, content); folders are added as needed, and a file under "Contents/MacOS/" is executable.
std::string bundle_archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files);

bool minisign_available();

}  // namespace tandrel::updater::testing
