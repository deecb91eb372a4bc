#include "updater/bundle_version.hpp"

#include <fstream>
#include <string>

namespace tandrel::updater {

Result<Version> read_bundle_version(const std::filesystem::path& bundle) {
    // A version line is short: only the file's start is read, however large the file is.
    constexpr std::size_t LONGEST_LINE = 256;
    std::ifstream in(bundle / "Contents" / "version", std::ios::binary);
    if (!in) return fail("the update's bundle carries no version");
    std::string start(LONGEST_LINE, '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(in.gcount()));
    auto line = std::string_view(start).substr(0, start.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto version = parse_version(line);
    if (!version) return std::move(version).error().context("the update's bundle carries no valid version");
    return version;
}

}  // namespace tandrel::updater
