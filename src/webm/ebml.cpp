/*
 * Turns ids, sizes and integers into big-endian EBML bytes at the end of a caller's vector. The
 * append functions build on each other and leave earlier content alone; the others wrap them and
 * return a new vector.
 */
#include "webm/ebml.hpp"

namespace tandrel::webm::ebml {

int size_length(std::uint64_t size) {
    for (int length = 1; length < 8; ++length) {
        // A length of L bytes carries 7L value bits; the all-ones pattern means "unknown".
        const std::uint64_t largest = (std::uint64_t{1} << (7 * length)) - 2;
        // 126 fits one byte and 127 takes two; 16382 still fits two and 16383 takes three.
        if (size <= largest) return length;
    }
    return 8;
}

void append_size(Bytes& out, std::uint64_t size) {
    const int length = size_length(size);
    // The marker bit sits just above the value bits: size 500 takes two bytes, 0x4000 | 0x01F4,
    // written as 41 F4. Sizes must stay below 2^56, or they run into the marker.
    const std::uint64_t value = (std::uint64_t{1} << (7 * length)) | size;
    for (int shift = 8 * (length - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void append_shortest_uint(Bytes& out, std::uint64_t value) {
    // Zero still yields one byte, and 300 yields 01 2C.
    int bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

Bytes shortest_uint(std::uint64_t value) {
    Bytes out;
    append_shortest_uint(out, value);
    return out;
}

void append_id(Bytes& out, ElementId id) {
    const auto value = static_cast<std::uint32_t>(id);
    for (int shift = 8 * (id_length(id) - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void append_element(Bytes& out, ElementId id, ByteView payload) {
    append_id(out, id);
    append_size(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes element(ElementId id, ByteView payload) {
    Bytes out;
    // Room for the longest id and size field, so the payload is appended without reallocation.
    out.reserve(4 + 8 + payload.size());
    append_element(out, id, payload);
    return out;
}

void append_unknown_size_header(Bytes& out, ElementId id) {
    append_id(out, id);
    static constexpr std::uint8_t unknown[] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    out.insert(out.end(), std::begin(unknown), std::end(unknown));
}

Bytes unknown_size_header(ElementId id) {
    Bytes out;
    append_unknown_size_header(out, id);
    return out;
}

}  // namespace tandrel::webm::ebml
