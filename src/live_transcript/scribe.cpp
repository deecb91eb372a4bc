/*
 * Holds the wire format of the realtime speech-to-text connection as free functions. A PCM frame
 * goes through base64 into a fixed JSON template, and an incoming text goes through parse, which
 * chooses one Event by the message type and leaves the details to trimmed_text or word_times.
 * session_url builds the address that opens the connection, with every session option in its
 * query. Incoming text that is not JSON, or has no meaning to the lane, becomes Ignored instead of
 * an exception.
 */
#include "live_transcript/scribe.hpp"

#include "common/unicode.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace tandrel::live_transcript::scribe {
namespace {

// application/x-www-form-urlencoded: a blank becomes "+", every byte but letters, digits and "*-._" is
// percent-encoded.
void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // The byte must be unsigned: where char is signed, a byte from 0x80 up would be negative
        // and the shift below would index outside kHex.
        const auto byte = static_cast<unsigned char>(ch);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (plain) {
            out.push_back(ch);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            // The high half-byte comes first: "/" is 0x2F, so "a/b c" becomes "a%2Fb+c".
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
}

// An absent or non-string text gives an empty string, which the session treats like a message with
// empty text.
std::string trimmed_text(const nlohmann::json& message) {
    auto text = message.find("text");
    if (text == message.end() || !text->is_string()) return {};
    return std::string(unicode::trim_white_space(text->get_ref<const std::string&>()));
}

// Gives the span from the first usable word's start to the last usable word's end, in array order.
// Entries 0.5 to 0.9, a non-word entry, then 1.1 to 1.6 give 0.5 and 1.6.
Event word_times(const nlohmann::json& message) {
    auto words = message.find("words");
    if (words == message.end() || !words->is_array()) return Event{Event::Ignored{}};
    std::optional<double> first_start;
    double last_end = 0;
    for (const auto& word : *words) {
        if (!word.is_object()) continue;
        auto type = word.find("type");
        // An entry of another type is skipped so that it cannot stretch the span; an entry without
        // a type still counts as a word.
        if (type != word.end() && type->is_string() && type->get_ref<const std::string&>() != "word") continue;
        auto start = word.find("start");
        auto end = word.find("end");
        // Both times must be numbers before either is used, so a half-filled entry changes neither
        // end of the span.
        if (start == word.end() || end == word.end() || !start->is_number() || !end->is_number()) continue;
        if (!first_start) first_start = start->get<double>();
        last_end = end->get<double>();
    }
    if (!first_start) return Event{Event::Ignored{}};
    return Event{Event::WordTimes{*first_start, last_end}};
}

}  // namespace

Result<std::string> session_url(std::string_view service_address, std::string_view token) {
    auto parsed = boost::urls::parse_absolute_uri(service_address);
    if (!parsed) return fail("the speech-to-text address is not valid: {}", parsed.error().message());
    // The parse result is only a view into service_address; the url object owns a copy that can be
    // changed.
    boost::urls::url url(*parsed);

    // A query already in the address is kept in its encoded form and joined with "&", so its own
    // parameters stay ahead of the session's.
    std::string query;
    if (url.has_query() && !url.encoded_query().empty()) {
        query = std::string(url.encoded_query());
        query.push_back('&');
    }
    const std::array<std::pair<std::string_view, std::string_view>, 6> pairs{{
        {"model_id", "scribe_v2_realtime"},
        {"token", token},
        {"audio_format", "pcm_16000"},
        {"commit_strategy", "vad"},
        {"vad_silence_threshold_secs", "1.0"},
        {"include_timestamps", "true"},
    }};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) query.push_back('&');
        append_form_encoded(query, pairs[i].first);
        query.push_back('=');
        append_form_encoded(query, pairs[i].second);
    }
    // The pairs are percent-encoded already, so the encoded setter is needed; the plain one would
    // escape each "%" a second time.
    url.set_encoded_query(query);
    return std::string(url.buffer());
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes become four characters, rounded up to a whole group: 3,200 bytes need 1,067
    // groups, so 4,268 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes left over are padded with zero bits and "=" to a full group: the single
    // byte 0x4D gives "TQ==", and 0x4D 0x61 gives "TWE=".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Written by hand rather than through a JSON writer: base64 needs no escaping, and this runs for every
// 100 ms of audio of both lanes.
std::string audio_message(std::span<const std::uint8_t> pcm) {
    // The doubled braces are fmt's escape for literal ones; the only placeholder is the audio.
    return fmt::format(R"({{"audio_base_64":"{}","commit":false,"message_type":"input_audio_chunk","sample_rate":16000}})",
                       base64(pcm));
}

std::string commit_message() {
    return R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})";
}

Event parse(std::string_view text) {
    // The library's lexer takes a raw NUL for the end of the text, and would read the message before one
    // as if nothing followed; a raw NUL is not JSON anywhere, so such a message is not read at all.
    if (text.find('\0') != std::string_view::npos) return Event{Event::Ignored{}};
    // With exceptions off, bad JSON comes back as a discarded value, which has to be checked
    // before anything is looked up in it.
    auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) return Event{Event::Ignored{}};

    // The type stays empty for a message that is no object or has no string type, so the
    // transcript branches below run only for objects.
    std::string type;
    if (message.is_object()) {
        auto found = message.find("message_type");
        if (found != message.end() && found->is_string()) type = found->get<std::string>();
    }
    if (type == "session_started") return Event{Event::SessionStarted{}};
    if (type == "partial_transcript") return Event{Event::Partial{trimmed_text(message)}};
    if (type == "committed_transcript") return Event{Event::Committed{trimmed_text(message)}};
    if (type == "committed_transcript_with_timestamps") return word_times(message);

    // Reached only by types not handled above. A string under "error" is enough, whatever the
    // type, and the type is passed on, even when empty, because the session decides by it.
    if (message.is_object()) {
        auto error = message.find("error");
        if (error != message.end() && error->is_string()) return Event{Event::Error{type, error->get<std::string>()}};
    }
    return Event{Event::Ignored{}};
}

}  // namespace tandrel::live_transcript::scribe
