/*
 * Decodes, classifies, trims, lower-cases and splits UTF-8 text. Nearly everything rests on
 * decode_at, which turns the bytes at one offset into a code point, a length and a validity flag;
 * callers advance by that length, which is at least 1, so their loops end even on ill-formed
 * input. Character classes come from ICU, and lower-casing goes through UTF-16 and back for text
 * that is not plain ASCII. No state is kept between calls, and the views returned by trimming and
 * splitting point into the caller's text.
 */
#include "common/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>

namespace tandrel::unicode {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Bounds of the second byte for each lead byte (Unicode's table of well-formed byte sequences); this is
// what rules out overlong forms, surrogates and values above U+10FFFF.
struct Lead {
    // Zero marks a byte that cannot start a sequence; for lengths 0 and 1 the second-byte bounds
    // are not used.
    std::size_t length;
    std::uint8_t second_low;
    std::uint8_t second_high;
};

// Continuation bytes 0x80 to 0xBF, the overlong leads 0xC0 and 0xC1, and 0xF5 upward fall through
// to length 0.
Lead lead_of(std::uint8_t byte) {
    if (byte < 0x80) return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool is_ascii(std::string_view text) {
    for (unsigned char byte : text) {
        if (byte >= 0x80) return false;
    }
    return true;
}

// Calls visit with the byte offset and the decoded result of each sequence, ill-formed ones
// included, so the callback must look at valid itself if it cares.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
    std::size_t at = 0;
    while (at < text.size()) {
        const Decoded decoded = decode_at(text, at);
        visit(at, decoded);
        at += decoded.length;
    }
}

}  // namespace

Decoded decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t first = byte(0);
    const Lead lead = lead_of(first);
    if (lead.length == 1) return {first, 1, true};
    if (lead.length == 0) return {REPLACEMENT, 1, false};

    const std::size_t available = text.size() - at;
    // The mask drops the length marker from the lead byte. For E2 82 AC it is 0x0F, leaving 2; the
    // next bytes add six bits each, giving 0x82 and then 0x20AC.
    char32_t code_point = first & (0xFF >> (lead.length + 1));
    for (std::size_t i = 1; i < lead.length; ++i) {
        // An ill-formed sequence is replaced as a whole up to its first offending byte (the maximal
        // subpart), the way ICU and the major decoders count replacement characters.
        if (i >= available) return {REPLACEMENT, i, false};
        const std::uint8_t next = byte(i);
        const std::uint8_t low = i == 1 ? lead.second_low : 0x80;
        const std::uint8_t high = i == 1 ? lead.second_high : 0xBF;
        // The offending byte is not counted in the length, so decoding resumes on it: E2 82 41
        // gives one U+FFFD of length 2, then "A".
        if (next < low || next > high) return {REPLACEMENT, i, false};
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {code_point, lead.length, true};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // ASCII bytes are complete on their own, so they skip the full decoder.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const Decoded decoded = decode_at(text, at);
        if (!decoded.valid) return false;
        at += decoded.length;
    }
    return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    bool valid = true;
    for_each_code_point(text, [&](std::size_t, const Decoded& decoded) {
        valid = valid && decoded.valid;
        out.push_back(decoded.code_point);
    });
    if (!valid) return std::nullopt;
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Replacing before the length is chosen makes such values come out as the three bytes EF BF
    // BD.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = REPLACEMENT;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

bool is_numeric(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded decoded = decode_at(text, begin);
        // Ill-formed bytes count as content, so trimming stops at them instead of removing them.
        if (!decoded.valid || !is_white_space(decoded.code_point)) break;
        begin += decoded.length;
    }
    // Scanning forward from the start of the kept text keeps the decoding in step with the real sequence
    // boundaries, which a backward scan over ill-formed bytes could not promise.
    std::size_t end = begin;
    std::size_t at = begin;
    while (at < text.size()) {
        const Decoded decoded = decode_at(text, at);
        at += decoded.length;
        // The end moves only past content, so white space inside the text is kept while a trailing
        // run is left out. Text that is all white space gives an empty view.
        if (!decoded.valid || !is_white_space(decoded.code_point)) end = at;
    }
    return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
    // Pure ASCII maps byte for byte, which avoids both conversions and the call to ICU.
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }

    // ICU's full mapping works on UTF-16; ill-formed input becomes U+FFFD on the way in.
    std::u16string wide;
    wide.reserve(text.size());
    for_each_code_point(text, [&](std::size_t, const Decoded& decoded) {
        const char32_t c = decoded.code_point;
        if (c < 0x10000) {
            wide.push_back(static_cast<char16_t>(c));
        } else {
            // Splits a code point above U+FFFF into a surrogate pair; 0xD7C0 is 0xD800 less the
            // 0x40 that 0x10000 contributes after the shift. U+1F600 gives D83D and DE00.
            wide.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
        }
    });

    // Lower-casing can lengthen the text, so there is some slack. If that is too little, ICU
    // reports the length it needs and the second attempt uses exactly that.
    std::u16string lowered(wide.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                         reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lowered.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        // A result that fills the buffer with no room for a terminator is only a warning in ICU,
        // so the exact-size retry passes this test.
        if (U_FAILURE(status)) break;
        lowered.resize(static_cast<std::size_t>(length));

        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < lowered.size(); ++i) {
            char32_t c = lowered[i];
            // Rejoins surrogate pairs before encoding; a lone half would reach append_utf8 and
            // become U+FFFD.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < lowered.size() && lowered[i + 1] >= 0xDC00 &&
                lowered[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lowered[i + 1] - 0xDC00);
                ++i;
            }
            append_utf8(out, c);
        }
        return out;
    }
    // ICU refuses only on exhausted memory or a length beyond int32; the text then stays as it is, made
    // well-formed, rather than lost.
    std::string out;
    for_each_code_point(text, [&](std::size_t, const Decoded& decoded) { append_utf8(out, decoded.code_point); });
    return out;
}

std::vector<std::string_view> alphanumeric_runs(std::string_view text) {
    std::vector<std::string_view> runs;
    std::size_t run_start = 0;
    bool in_run = false;
    for_each_code_point(text, [&](std::size_t at, const Decoded& decoded) {
        // An ill-formed sequence separates runs just as punctuation does.
        const bool word = decoded.valid && is_alphanumeric(decoded.code_point);
        if (word && !in_run) {
            run_start = at;
            in_run = true;
        } else if (!word && in_run) {
            runs.push_back(text.substr(run_start, at - run_start));
            in_run = false;
        }
    });
    // The callback closes a run only on seeing a separator, so one that reaches the end of the
    // text is added here.
    if (in_run) runs.push_back(text.substr(run_start));
    return runs;
}

}  // namespace tandrel::unicode
