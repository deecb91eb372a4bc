#pragma once

// Minisign signatures, checked with libsodium's Ed25519.
//
// A public key is the base64 text of minisign's public-key file (its "untrusted comment:" line, then the key
// line: algorithm "Ed", an 8-byte key id and the 32-byte key). A signature is the base64 text of a ".minisig"
// file: an untrusted comment, the signature line (algorithm "Ed" over the data itself, or "ED" over its
// BLAKE2b-512 hash; the key id; 64 bytes), the trusted comment, and the global signature over the signature's
// 64 bytes followed by the trusted comment. Both signatures must verify before the data counts as signed.
//
// Error texts never quote the signature or the key: they say which check failed.

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " lead
    std::array<std::uint8_t, 64> global_signature{};
};

// `text` is the base64 text of the public-key file.
Result<PublicKey> read_public_key(std::string_view text);
// `text` is the base64 text of the signature file.
Result<Signature> read_signature(std::string_view text);

// Whether `data` carries a good signature by `key`, global signature included.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// Both readings and the check in one step.
Result<void> verify(std::string_view public_key_text, std::string_view signature_text, std::string_view data);

}  // namespace tandrel::updater
