/*
 * Runs the minisign tool as a child process and drives libarchive in memory to give update tests
 * their keys, signatures and archives. A SigningKey keeps its key files in its own temporary
 * folder; signing and checking write numbered files there, run the tool and take its output file
 * or exit code. Keys and signatures are handed out as base64 of the whole file. For archives,
 * bundle_archive works out the folder entries and make_archive writes the list as it stands. A
 * failed key generation or signing throws, while a refused signature is an ordinary false.
 */
#include "release_kit.hpp"

#include "testing/child_process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tandrel::updater::testing {
namespace fs = std::filesystem;

std::string base64(std::string_view bytes) {
    // Repeated calls are fine: libsodium answers 1 when it is already initialised, and only a
    // negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    // The macro's length includes a terminating zero: 3 bytes need 5 characters here, and 4 are
    // left after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

// Reads in binary mode so that signatures and archives keep their exact bytes. A file that cannot
// be opened reads as empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content. The folder must already exist, since the stream creates only the file.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool minisign_available() { return tandrel::testing::on_path("minisign"); }

SigningKey::SigningKey() {
    // -W makes a key without a password; otherwise the tool would ask for one and the test would
    // wait.
    auto run = tandrel::testing::run_child(
        {"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    if (run.exit_code != 0) throw std::runtime_error("minisign -G failed: " + run.err);
}

std::string SigningKey::public_key() const { return base64(read_file(dir_ / "key.pub")); }

std::string SigningKey::sign(std::string_view data, const SignOptions& options) const {
    // Shared by all keys and counted up before use, so each call gets its own file names (data-1,
    // data-2) and no signature overwrites an earlier one.
    static int counter = 0;
    auto file = dir_ / ("data-" + std::to_string(++counter));
    write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-W", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                     "-x", file.string() + ".minisig", "-t", options.trusted_comment};
    // Index 2 is the place right after "-S". Without -l the tool signs the hash of the data.
    if (options.legacy) argv.insert(argv.begin() + 2, "-l");
    auto run = tandrel::testing::run_child(argv);
    if (run.exit_code != 0) throw std::runtime_error("minisign -S failed: " + run.err);
    return base64(read_file(file.string() + ".minisig"));
}

bool SigningKey::minisign_accepts(std::string_view data, std::string_view signature) const {
    static int counter = 0;
    auto file = dir_ / ("check-" + std::to_string(++counter));
    write_file(file, data);
    // Decoded bytes never outnumber the base64 characters (4 give at most 3), so the text's own
    // length is enough room; the buffer is cut to the real length afterwards.
    std::string decoded(signature.size(), '\0');
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, the whole text must be base64. Anything
    // else counts as refused without running the tool.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), signature.data(),
                          signature.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    decoded.resize(length);
    write_file(file.string() + ".minisig", decoded);
    auto run = tandrel::testing::run_child({"minisign", "-V", "-q", "-p", (dir_ / "key.pub").string(), "-m",
                                            file.string(), "-x", file.string() + ".minisig"});
    return run.exit_code == 0;
}

std::string make_archive(const std::vector<ArchiveEntry>& entries) {
    std::string bytes;
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    // The callback is a plain C function pointer and can capture nothing, so the output string
    // travels as the client data. Returning the full size tells libarchive that every byte was
    // taken.
    archive_write_open(
        out, &bytes, nullptr,
        [](archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
            case ArchiveEntry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The tar header states the length, so it must be set before the header is
                // written.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Type::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case ArchiveEntry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case ArchiveEntry::Type::Hardlink:
                // A hard link is a regular entry that names its target and carries no data of its
                // own.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
            case ArchiveEntry::Type::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, 0x0103);  // 1:3, /dev/null
                break;
            case ArchiveEntry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(out, entry);
        // Only regular files have a body; content set on another type is ignored.
        if (e.type == ArchiveEntry::Type::File && !e.content.empty()) {
            archive_write_data(out, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and of the gzip stream through the callback, so bytes is
    // complete only after this.
    archive_write_close(out);
    archive_write_free(out);
    return bytes;
}

std::string bundle_archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ArchiveEntry> entries = {ArchiveEntry::folder(name + "/")};
    std::set<std::string> folders;
    for (const auto& [path, content] : files) {
        fs::path inside(path);
        std::string folder;
        // Visits every part but the last, which is the file name. "Contents/MacOS/Tandrel" adds
        // "Contents/" and then "Contents/MacOS/", each once per archive and ahead of the files in
        // it. The path must not be empty, or std::next would step past the end.
        for (auto it = inside.begin(); std::next(it) != inside.end(); ++it) {
            folder += it->string() + "/";
            if (folders.insert(folder).second) entries.push_back(ArchiveEntry::folder(name + "/" + folder));
        }
        const bool program = path.starts_with("Contents/MacOS/");
        entries.push_back(ArchiveEntry::file(name + "/" + path, content, program ? 0755u : 0644u));
    }
    return make_archive(entries);
}

}  // namespace tandrel::updater::testing
