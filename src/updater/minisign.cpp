/*
 * Reads minisign keys and signatures from text and checks data against them. Both readers decode
 * twice: decoded_text undoes the outer base64 around the whole file, lines_of splits the result,
 * and base64 then decodes the binary lines, whose exact sizes are checked before bytes are copied
 * at fixed offsets. The verify overload taking texts runs both readers and passes their results to
 * the other one, which checks the data's signature first and the global signature second.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tandrel::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Far beyond any signature file; longer text is refused before it is decoded.
constexpr std::size_t kMaxText = 8192;

bool sodium_ready() {
    // Runs sodium_init once, even with several threads calling; a failure is remembered and not
    // retried. A repeated initialisation returns 1, which counts as ready too.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    // Room for the decoded bytes plus up to 3 spare: a 56-character key line gets 45 bytes and
    // fills 42. The vector is cut to the real length afterwards.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot read and still
    // reports success, so the end must be compared with the text's own end to refuse trailing
    // characters. The original variant requires "=" padding.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines of a decoded file, each without its line break (LF or CRLF); a final line break ends the last
// line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
    // These views point into the caller's text, which must outlive them; both readers keep the
    // decoded string in a local for that reason.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Line breaks and spaces at the end are dropped first, since base64 would refuse them; the length
// limit applies to what remains. Line breaks inside the text are still refused.
std::optional<std::string> decoded_text(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxText) return std::nullopt;
    auto bytes = base64(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
    if (!sodium_ready()) return fail("the signature library could not start");
    auto file = decoded_text(text);
    if (!file) return fail("the public key is not base64 text");
    auto lines = lines_of(*file);
    std::size_t at = 0;
    // The comment line is optional here, so a file holding just the key line is accepted. Lines
    // after the key line are ignored.
    if (at < lines.size() && lines[at].starts_with(kUntrusted)) ++at;
    if (at >= lines.size()) return fail("the public key has no key line");
    auto bytes = base64(lines[at]);
    // 2 algorithm bytes, 8 of key id and 32 of key make 42; the copies below start at offsets 2
    // and 10 and rely on this check.
    if (!bytes || bytes->size() != 2 + 8 + 32) return fail("the public key is not a minisign key");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("the public key is not an Ed25519 key");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

Result<Signature> read_signature(std::string_view text) {
    if (!sodium_ready()) return fail("the signature library could not start");
    auto file = decoded_text(text);
    if (!file) return fail("the signature is not base64 text");
    auto lines = lines_of(*file);
    // Exactly four lines: a final line break adds none, but a blank line after it makes a fifth
    // and is refused.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return fail("the signature is not in minisign's format");
    }
    auto line = base64(lines[1]);
    if (!line || line->size() != 2 + 8 + 64) return fail("the signature is not in minisign's format");
    Signature signature;
    if ((*line)[0] == 'E' && (*line)[1] == 'd') {
        signature.prehashed = false;
    } else if ((*line)[0] == 'E' && (*line)[1] == 'D') {
        signature.prehashed = true;
    } else {
        return fail("the signature uses an algorithm other than Ed25519");
    }
    std::copy_n(line->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(line->begin() + 10, 64, signature.signature.begin());
    // Everything after the lead is kept byte for byte, because the global signature covers this
    // text; trimming it would make a good signature fail.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64(lines[3]);
    if (!global || global->size() != 64) return fail("the signature's global signature is not in minisign's format");
    std::copy_n(global->begin(), 64, signature.global_signature.begin());
    return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (!sodium_ready()) return fail("the signature library could not start");
    // Compared first so that a wrong key is reported as such, not as data that does not match.
    if (key.key_id != signature.key_id) return fail("the signature was made with another key");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int checked = 0;
    if (signature.prehashed) {
        // The hash must be the full 64 bytes, since those bytes are the message that was signed; a
        // shorter BLAKE2b output is a different hash, not a prefix.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
    }
    if (checked != 0) return fail("the signature does not match the data");
    // The signed message is the bare 64 signature bytes, without algorithm or key id, then the
    // comment: a 20-byte comment gives 84 bytes. This ties the comment to this one signature. The
    // untrusted comment is covered by neither check.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
        return fail("the signature's trusted comment does not match its global signature");
    }
    return ok();
}

Result<void> verify(std::string_view public_key_text, std::string_view signature_text, std::string_view data) {
    auto key = read_public_key(public_key_text);
    if (!key) return std::move(key).error().context("could not read the public key");
    auto signature = read_signature(signature_text);
    if (!signature) return std::move(signature).error();
    return verify(*key, *signature, data);
}

}  // namespace tandrel::updater
