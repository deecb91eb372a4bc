/*
 * Checks the text exchanged with a realtime speech-to-text service: the JSON messages sent, the
 * address connected to, and the events read from replies. Outgoing messages and addresses are
 * compared as exact text, so key order, spacing and escaping count as much as the values. Incoming
 * messages run through a table that pairs each with one event, and input that cannot be used must
 * become Ignored rather than an exception. The tests call free functions and share no state, so
 * they can run in any order.
 */
#include "live_transcript/scribe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tandrel::live_transcript::scribe {
namespace {

// Comparing the raw text, not parsed JSON, is what pins the key order and the lack of spaces. A
// commit still carries the audio key, with an empty value.
TEST(ScribeMessages, CommitIsTheFourKeysInAlphabeticalOrder) {
    EXPECT_EQ(commit_message(),
              R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
}

TEST(ScribeMessages, AudioCarriesTheFrameInBase64) {
    std::vector<std::uint8_t> frame(3'200);
    // The cast wraps at 256, and because 7 is odd the 3,200 bytes run through every byte value.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string message = audio_message(frame);
    const std::string prefix = R"({"audio_base_64":")";
    const std::string suffix = R"(","commit":false,"message_type":"input_audio_chunk","sample_rate":16000})";
    // Both ends must match before the middle is cut out, since the cut relies on their lengths.
    ASSERT_TRUE(message.starts_with(prefix));
    ASSERT_TRUE(message.ends_with(suffix));
    const std::string encoded = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
    // 3,200 bytes are 1,066 groups of three and two left over, so 1,067 groups of four characters,
    // the last with a single padding sign.
    EXPECT_EQ(encoded.size(), 4'268u);
    EXPECT_TRUE(encoded.ends_with("=") && !encoded.ends_with("=="));
    // The JSON reader agrees about every key and value.
    const auto parsed = nlohmann::json::parse(message);
    EXPECT_EQ(parsed.at("audio_base_64"), encoded);
    EXPECT_EQ(parsed.at("sample_rate"), 16000);
    EXPECT_EQ(parsed.at("commit"), false);
}

TEST(ScribeMessages, Base64MatchesTheStandardVectors) {
    struct Case {
        std::string in, out;
    };
    // The last input splits into the six-bit values 62, 63, 62, 63, which covers the two symbols
    // that are neither letters nor digits.
    const std::vector<Case> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
        EXPECT_EQ(base64(bytes), c.out) << c.in;
    }
}

TEST(ScribeAddress, QueryIsFormEncodedAfterAnyExistingQuery) {
    struct Case {
        const char* address;
        const char* token;
        const char* want;
    };
    const std::string query_tail = "&audio_format=pcm_16000&commit_strategy=vad&vad_silence_threshold_secs=1.0"
                                   "&include_timestamps=true";
    // The separator depends on the address: a question mark where there is no query, an ampersand
    // after an existing one, nothing after a bare question mark. In the token a space becomes a
    // plus, a real plus becomes %2B, and a tilde is escaped while *-._ stay. Characters outside
    // ASCII are escaped byte by byte in UTF-8.
    const std::vector<Case> cases = {
        {"wss://stt.example/v1/speech-to-text/realtime", "abc",
         "wss://stt.example/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&token=abc"},
        {"wss://stt.example/v1/speech-to-text/realtime", "a+b/c=d e&f~*-._",
         "wss://stt.example/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&token=a%2Bb%2Fc%3Dd+e%26f%7E*-._"},
        {"ws://127.0.0.1:9000/rt?region=eu", "t",
         "ws://127.0.0.1:9000/rt?region=eu&model_id=scribe_v2_realtime&token=t"},
        {"wss://stt.example/rt?", "t", "wss://stt.example/rt?model_id=scribe_v2_realtime&token=t"},
        {"wss://stt.example/rt", "\xc3\xa9", "wss://stt.example/rt?model_id=scribe_v2_realtime&token=%C3%A9"},
    };
    for (const auto& c : cases) {
        auto url = session_url(c.address, c.token);
        ASSERT_TRUE(url.has_value()) << c.address;
        EXPECT_EQ(*url, std::string(c.want) + query_tail) << c.address;
    }
}

TEST(ScribeAddress, MalformedAddressIsAnError) {
    // Covers an empty address, one without a scheme, an empty scheme and a space in the host.
    for (const char* bad : {"", "not an address", "://missing-scheme", "wss://bad host/"}) {
        EXPECT_FALSE(session_url(bad, "t").has_value()) << bad;
    }
}

TEST(ScribeParse, MessagesBecomeEvents) {
    using E = Event;
    using namespace std::string_literals;
    struct Case {
        // A std::string, not a char pointer, so that a message can hold a NUL and keep what
        // follows it.
        std::string message;
        Event want;
    };
    // A known message type wins over an error field; otherwise an error counts only if it is a
    // string. Text that is missing or not a string becomes empty, and trimming also removes the
    // no-break and ideographic spaces. Word times skip entries typed as something other than a
    // word, but a type that is not a string does not exclude one: the entry typed 7 supplies the
    // end 2.0, while the spacing at 0.5 does not set the start.
    const std::vector<Case> cases = {
        {R"({"message_type":"session_started","session_id":"x"})", {E::SessionStarted{}}},
        {R"({"message_type":"session_started","error":"odd"})", {E::SessionStarted{}}},
        {R"({"message_type":"partial_transcript","text":"  hello \n"})", {E::Partial{"hello"}}},
        {"{\"message_type\":\"partial_transcript\",\"text\":\"\xe3\x80\x80hi\xc2\xa0\"}", {E::Partial{"hi"}}},
        {R"({"message_type":"partial_transcript","text":42})", {E::Partial{""}}},
        {R"({"message_type":"partial_transcript"})", {E::Partial{""}}},
        {R"({"message_type":"committed_transcript","text":" Done. "})", {E::Committed{"Done."}}},
        {R"({"message_type":"committed_transcript","error":"x"})", {E::Committed{""}}},
        {R"({"message_type":"committed_transcript_with_timestamps","words":[
             {"text":" ","type":"spacing","start":0.5,"end":0.6},
             {"text":"a","type":"word","start":1.25,"end":1.5},
             {"text":"b","start":1.6,"end":"late"},
             {"text":"c","type":7,"start":1.7,"end":2}]})",
         {E::WordTimes{1.25, 2.0}}},
        {R"({"message_type":"committed_transcript_with_timestamps","words":[
             {"type":"spacing","start":0.5,"end":0.6},{"type":"audio_event","start":1,"end":2}]})",
         {E::Ignored{}}},
        {R"({"message_type":"committed_transcript_with_timestamps","words":{}})", {E::Ignored{}}},
        {R"({"message_type":"committed_transcript_with_timestamps","error":"x"})", {E::Ignored{}}},
        {R"({"message_type":"quota_exceeded","error":"Quota exceeded"})", {E::Error{"quota_exceeded", "Quota exceeded"}}},
        {R"({"message_type":"quota_exceeded"})", {E::Ignored{}}},
        {R"({"message_type":"quota_exceeded","error":{"code":1}})", {E::Ignored{}}},
        {R"({"error":"no type"})", {E::Error{"", "no type"}}},
        {R"({"message_type":3,"error":"numeric type"})", {E::Error{"", "numeric type"}}},
        {R"(["message_type","session_started"])", {E::Ignored{}}},
        {R"({"message_type":"session_started")", {E::Ignored{}}},
        {"not json", {E::Ignored{}}},
        {"", {E::Ignored{}}},
        {"{\"message_type\":\"partial_transcript\",\"text\":\"\xff\"}", {E::Ignored{}}},
        // A raw NUL is not JSON, wherever it stands.
        {R"({"message_type":"committed_transcript","text":"Done."})" + "\0"s + R"({"message_type":"session_started"})",
         {E::Ignored{}}},
        {R"({"message_type":"partial_transcript","text":"hi"})" + "\0"s, {E::Ignored{}}},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the streamed message tells which
    // one failed.
    for (const auto& c : cases) EXPECT_EQ(parse(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace tandrel::live_transcript::scribe
