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

#include <array>
#include <optional>
#include <string>
#include <string_view>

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

// Standard Base64 (with padding); nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qelvo::minisign
