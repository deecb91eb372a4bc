/*
 * Moves whole files between disk and memory, as bytes or as typed values in the machine's own byte
 * order; the typed functions build on the byte ones.
 */
#pragma once

// Reading and writing raw sample files for the comparisons with the real tools.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

namespace tandrel::testing {

// A file that cannot be opened reads as empty, with no error.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
std::vector<T> read_values(const std::filesystem::path& path) {
    const auto bytes = read_bytes(path);
    // Trailing bytes that do not fill a value are dropped: 10 bytes read as float give 2 values.
    std::vector<T> values(bytes.size() / sizeof(T));
    // Copying avoids reading T through a byte buffer's pointer.
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

template <typename T>
void write_values(const std::filesystem::path& path, std::span<const T> values) {
    write_bytes(path, {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(T)});
}

}  // namespace tandrel::testing
