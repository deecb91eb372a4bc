/*
 * Makes, reads, prints and hashes 16-byte uuids. Random ones are filled from the system's entropy
 * source and then stamped with version and variant bits; if no random bytes can be had, the
 * process stops. Both parsers hand the bare digits to read_digits, which refuses a wrong length, a
 * misplaced hyphen or a non-hexadecimal character. Printing gives the lower-case hyphenated form,
 * which either parser accepts.
 */
#include "common/uuid.hpp"

#include "diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tandrel {
namespace {

void fill_random(std::uint8_t* out, std::size_t size) {
    if (getentropy(out, size) == 0) return;
    // getentropy is missing only on very old kernels; the device gives the same bytes there.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from where it stopped.
    // Failure to open, end of file or a real error leaves filled short and leads to the abort
    // below.
    while (fd >= 0 && filled < size) {
        const ssize_t got = ::read(fd, out + filled, size - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    if (filled == size) return;
    // Ids that might repeat would merge two recordings' uploads: better to stop than to go on.
    diagnostics::write("no source of random bytes for a uuid");
    std::abort();
}

std::optional<std::uint8_t> hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// 32 hexadecimal digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
    if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
    Uuid::Bytes bytes{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // These are positions in the text, so they count the earlier hyphens: the one after digit
        // 12 sits at index 13.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const auto value = hex_value(text[i]);
        if (!value) return std::nullopt;
        // Two digits share a byte, high half first: "4f" stores 0x40, then ORs in 0x0F. This
        // relies on the array starting at zero.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? *value << 4 : *value));
        ++digit;
    }
    return Uuid{bytes};
}

// Only text is lowered, so prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

Uuid Uuid::random_v4() {
    Bytes bytes;
    fill_random(bytes.data(), bytes.size());
    // The masks replace six of the 128 bits and leave the rest random. In the printed form the
    // third group starts with 4 and the fourth with 8, 9, a or b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid{bytes};
}

Result<Uuid> Uuid::parse_hyphenated(std::string_view text) {
    if (auto uuid = read_digits(text, true)) return *uuid;
    return fail("not a hyphenated uuid");
}

Result<Uuid> Uuid::parse(std::string_view text) {
    std::optional<Uuid> uuid;
    // The length picks the form, so each substr below is within range: 38 is 36 plus two braces,
    // and 45 is 36 plus the nine characters of "urn:uuid:".
    if (text.size() == 32) {
        uuid = read_digits(text, false);
    } else if (text.size() == 36) {
        uuid = read_digits(text, true);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        uuid = read_digits(text.substr(1, 36), true);
    } else if (text.size() == 45 && starts_with_ignoring_case(text, "urn:uuid:")) {
        uuid = read_digits(text.substr(9), true);
    }
    if (uuid) return *uuid;
    return fail("not a uuid");
}

std::string Uuid::to_string() const {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Indexes count bytes, two digits each, so the hyphens fall after digits 8, 12, 16 and 20.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(DIGITS[bytes_[i] >> 4]);
        text.push_back(DIGITS[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace tandrel

std::size_t std::hash<tandrel::Uuid>::operator()(const tandrel::Uuid& uuid) const noexcept {
    // Random ids are already well mixed; folding the two halves is enough for hash tables.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        high = (high << 8) | uuid.bytes()[i];
        low = (low << 8) | uuid.bytes()[i + 8];
    }
    // Multiplying one half first keeps uuids with equal halves from all hashing to zero, and makes
    // the order of the halves matter.
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ull));
}
