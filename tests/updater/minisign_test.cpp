/*
 * Holds the verifier against the real minisign tool: signatures made by the tool, some of them
 * altered here, go to both, and the two must agree. The helpers turn a signature's base64 text
 * back into the file's lines, change a single line and encode the result again, so the rest stays
 * as the tool wrote it. Further tests pin the parsing, the exact error texts and the form of the
 * built-in public key. Each test gets two fresh key pairs and is skipped where the tool is not
 * installed.
 */
#include "updater/minisign.hpp"

#include "config/build_settings.hpp"
#include "release_kit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::updater {
namespace {

using testing::SigningKey;

std::string decode(std::string_view text) {
    // The signature file's text, from its base64 form.
    std::string out;
    // bits is the number of bits waiting minus 8, so a byte is ready once it reaches 0. For
    // "TWFu": T (19) gives bits -2; W (22) gives value 1238 and bits 4, and 1238 >> 4 is 77, "M";
    // F and u then yield "a" and "n", and bits is back at -8.
    int value = 0, bits = -8;
    for (unsigned char c : text) {
        int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62 : c == '/' ? 63 : -1;
        // Ends at the first character outside the alphabet, which includes the "=" padding;
        // leftover bits that fill no byte are dropped.
        if (d < 0) break;
        value = (value << 6) + d;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// The signature file with its trusted comment replaced, the signature lines left as they were.
std::string with_trusted_comment(const std::string& signature, const std::string& comment) {
    auto file = decode(signature);
    // The search starts after the first line because "untrusted comment: " itself contains
    // "trusted comment: " and would match first.
    auto start = file.find("trusted comment: ", file.find('\n'));
    // The range stops before the newline, so the file keeps its number of lines.
    auto end = file.find('\n', start);
    file.replace(start, end - start, "trusted comment: " + comment);
    return testing::base64(file);
}

// The signature file with its first signature line taken from another one (same key, other data).
std::string with_signature_line_of(const std::string& signature, const std::string& other) {
    // A final newline adds no empty last line, so joining the lines with a newline after each
    // gives the same text back.
    auto lines_of = [](const std::string& text) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    };
    auto mine = lines_of(decode(signature));
    auto theirs = lines_of(decode(other));
    // Index 1 is the line below the untrusted comment. The trusted comment and the global
    // signature remain those of the original file.
    mine[1] = theirs[1];
    std::string file;
    for (const auto& line : mine) file += line + "\n";
    return testing::base64(file);
}

// The keys are optional because making a SigningKey runs the tool, which may happen only after the
// check in SetUp. A skip there also keeps the test body from running, so the tests can dereference
// key_ and other_ without a check.
class MinisignVerification : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::minisign_available()) GTEST_SKIP() << "minisign is not installed";
        key_.emplace();
        other_.emplace();
    }
    std::optional<SigningKey> key_;
    std::optional<SigningKey> other_;
};

TEST_F(MinisignVerification, AgreesWithTheMinisignToolOnEverySignatureItMade) {
    const std::string archive = "the release archive\n" + std::string(70000, 'x');
    // Same length as the archive, with only the byte at index 1000 changed from "x" to "y".
    const std::string tampered = archive.substr(0, 1000) + "y" + archive.substr(1001);
    const auto prehashed = key_->sign(archive);
    const auto legacy = key_->sign(archive, {.legacy = true});
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        std::optional<std::string> error;  // none: verifies
    };
    // With only the trusted comment changed, the signature over the data still holds, so the
    // global signature is what must catch it. The swapped signature line breaks both, and the
    // expected text shows that the data signature is reported first.
    const std::vector<Case> cases = {
        {"prehashed (ED)", prehashed, archive, std::nullopt},
        {"legacy (Ed)", legacy, archive, std::nullopt},
        {"an empty archive signed", key_->sign(""), "", std::nullopt},
        {"another key", other_->sign(archive), archive, "the signature was made with another key"},
        {"tampered archive, prehashed", prehashed, tampered, "the signature does not match the data"},
        {"tampered archive, legacy", legacy, tampered, "the signature does not match the data"},
        {"a truncated archive", prehashed, archive.substr(0, archive.size() - 1), "the signature does not match the data"},
        {"tampered trusted comment", with_trusted_comment(prehashed, "timestamp:1\tfile:old.tar.gz"), archive,
         "the signature's trusted comment does not match its global signature"},
        {"trusted comment of a legacy signature", with_trusted_comment(legacy, "x"), archive,
         "the signature's trusted comment does not match its global signature"},
        {"signature line of other data", with_signature_line_of(prehashed, key_->sign("other data")), archive,
         "the signature does not match the data"},
    };
    for (const auto& c : cases) {
        auto verified = verify(key_->public_key(), c.signature, c.data);
        EXPECT_EQ(verified.has_value(), !c.error) << c.name;
        // The check above does not stop the test, so the error is read only if there is one.
        if (c.error && !verified) {
            EXPECT_EQ(verified.error().message, *c.error) << c.name;
        }
        // The tool judges the same bytes against the same expectation, so a wrong entry in the
        // table shows up as well as a wrong verifier.
        EXPECT_EQ(key_->minisign_accepts(c.data, c.signature), !c.error) << c.name << ": minisign disagrees";
    }
}

TEST_F(MinisignVerification, ReadsWhatTheToolWritesAndNamesNeitherKeyNorSignatureInItsErrors) {
    auto key = read_public_key(key_->public_key());
    ASSERT_TRUE(key.has_value()) << key.error().message;
    auto legacy = read_signature(key_->sign("data", {.legacy = true, .trusted_comment = "file:a"}));
    auto hashed = read_signature(key_->sign("data", {.trusted_comment = "file:b"}));
    ASSERT_TRUE(legacy && hashed);
    EXPECT_FALSE(legacy->prehashed);
    EXPECT_TRUE(hashed->prehashed);
    EXPECT_EQ(legacy->trusted_comment, "file:a");
    EXPECT_EQ(key->key_id, hashed->key_id);

    const auto good = key_->sign("data");
    const auto file = decode(good);
    struct Case {
        const char* name;
        std::string signature;
        std::string error;
    };
    // For the three-line case, rfind starts before the final newline and finds the one ahead of
    // the last line; keeping everything up to it drops the global signature. The short signature
    // line has all four lines in place but decodes to only 5 bytes, so the length must be checked
    // too.
    const std::vector<Case> cases = {
        {"not base64", "%%%" + good, "the signature is not base64 text"},
        {"empty", "", "the signature is not base64 text"},
        {"raw file text", file, "the signature is not base64 text"},
        {"three lines", testing::base64(file.substr(0, file.rfind('\n', file.size() - 2) + 1)),
         "the signature is not in minisign's format"},
        {"no untrusted comment", testing::base64(file.substr(file.find('\n') + 1)), "the signature is not in minisign's format"},
        {"a key in place of a signature", key_->public_key(), "the signature is not in minisign's format"},
        {"a short signature line", testing::base64("untrusted comment: x\nRWQAAAA=\ntrusted comment: y\nAAAA\n"),
         "the signature is not in minisign's format"},
    };
    for (const auto& c : cases) {
        auto verified = verify(key_->public_key(), c.signature, "data");
        ASSERT_FALSE(verified.has_value()) << c.name;
        EXPECT_EQ(verified.error().message, c.error) << c.name;
        // Twelve base64 characters cover the first 9 bytes of the file, enough to notice an error
        // that quotes the signature from its start.
        EXPECT_EQ(verified.error().message.find(good.substr(0, 12)), std::string::npos) << c.name;
    }
    // With the key given as text, a key that cannot be read fails first, and the reader's own
    // message follows the prefix.
    auto bad_key = verify("not a key", good, "data");
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error().message, "could not read the public key: the public key is not base64 text");
}

TEST_F(MinisignVerification, TheBuiltInKeyIsAMinisignPublicKeyFile) {
    EXPECT_EQ(config::UPDATE_PUBKEY.size(), 152u);
    auto key = read_public_key(config::UPDATE_PUBKEY);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    // No signature by the built-in key can be made here, so the test uses one by a fresh key.
    // Being refused as another key's, and not as malformed, shows that the built-in key was read
    // and compared.
    auto verified = verify(*key, *read_signature(key_->sign("data")), "data");
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message, "the signature was made with another key");
}

}  // namespace
}  // namespace tandrel::updater
