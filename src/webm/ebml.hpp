#pragma once

// EBML building blocks: element framing with the shortest size, unknown-size headers and the
// shortest unsigned integer encoding. Everything is appended to plain byte vectors.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace tandrel::webm::ebml {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Number of bytes the size field of a payload of `size` bytes takes. All-ones values are reserved
// for "unknown size", so 127 needs two bytes, not one.
int size_length(std::uint64_t size);

// Appends the size as the shortest VINT (see size_length).
void append_size(Bytes& out, std::uint64_t size);

// Appends the big-endian bytes of `value` without leading zero bytes, at least one byte.
void append_shortest_uint(Bytes& out, std::uint64_t value);
Bytes shortest_uint(std::uint64_t value);

// Appends ID, size and payload.
void append_element(Bytes& out, ByteView id, ByteView payload);
Bytes element(ByteView id, ByteView payload);
Bytes element(std::initializer_list<std::uint8_t> id, ByteView payload);

// ID followed by the 8-byte unknown size 01 FF FF FF FF FF FF FF.
void append_unknown_size_header(Bytes& out, ByteView id);
Bytes unknown_size_header(ByteView id);

}  // namespace tandrel::webm::ebml
