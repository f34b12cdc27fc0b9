#pragma once
// Verification of minisign signatures (Ed25519), the format releases are
// signed in:
//
//   public key file   "untrusted comment: …\n" base64("Ed" keyid[8] pk[32]) "\n"
//   signature file    "untrusted comment: …\n" base64(alg[2] keyid[8] sig[64]) "\n"
//                     "trusted comment: <text>\n" base64(global_sig[64]) "\n"
//
// alg "Ed" signs the file itself, "ED" its BLAKE2b-512 digest (pre-hashed);
// the global signature covers sig[64] followed by the trusted comment text.
// Only a pre-hashed signature can be checked over a file as it arrives,
// without holding the file: releases are verified that way (Signature,
// Prehash). verify() checks both forms over a message held in memory.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

namespace qelvo::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// Reads a public key from the text of its file, or from that text in Base64
// (the form compiled into the program). Nothing when it is malformed.
std::optional<PublicKey> parse_public_key(std::string_view text);

// Whether `signature_file` (the text of a .minisig file) is a valid signature
// of `message` by `key`: well formed, made with that key, the file signature
// and the global signature both verified.
bool verify(const PublicKey& key, std::string_view signature_file, std::string_view message);

// A signature file read and checked for its form and its key; what it says
// of the message is checked once the message has been read.
struct Signature {
    bool prehashed = false;  // "ED"; else the legacy "Ed"
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global{};
};
// Nothing when the file is malformed or made with another key than `key`.
std::optional<Signature> parse_signature(const PublicKey& key, std::string_view signature_file);

// The BLAKE2b-512 digest of a message fed to it piece by piece.
class Prehash {
public:
    Prehash();
    void update(std::string_view bytes);
    std::array<unsigned char, 64> digest();

private:
    crypto_generichash_state state_;
};

// Whether a pre-hashed signature holds for the message of `digest`: the
// signature of the digest and the global signature.
bool verify_prehashed(const PublicKey& key, const Signature& signature,
                      const std::array<unsigned char, 64>& digest);

// Standard Base64 (with padding); nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qelvo::minisign
