#pragma once

// EBML building blocks: element framing with the shortest size, unknown-size headers and the
// shortest unsigned integer encoding. Everything is appended to plain byte vectors.

#include "webm/element_ids.hpp"

#include <cstdint>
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

// Appends the id's bytes as they stand in the file.
void append_id(Bytes& out, ElementId id);

// Appends ID, size and payload.
void append_element(Bytes& out, ElementId id, ByteView payload);
Bytes element(ElementId id, ByteView payload);

// ID followed by the 8-byte unknown size 01 FF FF FF FF FF FF FF.
void append_unknown_size_header(Bytes& out, ElementId id);
Bytes unknown_size_header(ElementId id);

}  // namespace tandrel::webm::ebml
