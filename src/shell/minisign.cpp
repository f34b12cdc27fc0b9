/*
 * Parses minisign public keys and signature files with libsodium and checks Ed25519 signatures
 * over a message. Text is split into lines and the Base64 lines decoded into fixed-size fields; a
 * parse that fails gives nullopt, and verify() turns that into false. A caller holding the whole
 * message uses verify(); one that reads it in pieces calls parse_signature, feeds a Prehash, then
 * passes the digest to verify_prehashed. Both routes accept only if the file signature and the
 * global signature hold.
 */
#include "shell/minisign.h"

#include <cstring>
#include <vector>

#include <sodium.h>

namespace qelvo::minisign {

namespace {

bool sodium_ready() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result
    // counts as failure. The static keeps the first outcome for later calls.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The lines of a file that ends each line with "\n" (a final line without
// one is accepted too; "\r\n" endings are read as "\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\nb\n" and "a\nb" both give two
    // lines, because a final newline leaves nothing to loop on; the exact line counts checked by
    // the parsers rely on this.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Room for three bytes per four characters, plus three for the rounding: the 56 characters of
    // a 42-byte key get 45 bytes. The string is cut to the decoded length afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot decode and still
    // reports success, so the end must be compared with that of the text to refuse trailing
    // characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
    std::string decoded;
    if (!starts_with(text, "untrusted comment:")) {
        auto file = base64_decode(text);
        if (!file) return std::nullopt;
        decoded = std::move(*file);
        // `text` now views `decoded`, which is declared outside this block so that the lines stay
        // valid.
        text = decoded;
    }
    const auto lines = lines_of(text);
    if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:")) return std::nullopt;
    const auto raw = base64_decode(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::optional<Signature> parse_signature(const PublicKey& key, std::string_view signature_file) {
    if (!sodium_ready()) return std::nullopt;
    const auto lines = lines_of(signature_file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
        !starts_with(lines[2], kTrusted))
        return std::nullopt;
    const auto sig = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::nullopt;
    const std::string_view alg(sig->data(), 2);
    if ((alg != "ED" && alg != "Ed") || std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::nullopt;
    Signature s;
    s.prehashed = alg == "ED";
    std::memcpy(s.signature.data(), sig->data() + 10, crypto_sign_BYTES);
    s.trusted_comment = lines[2].substr(kTrusted.size());
    std::memcpy(s.global.data(), global->data(), crypto_sign_BYTES);
    return s;
}

Prehash::Prehash() {
    sodium_ready();
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehash::update(std::string_view bytes) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
}

std::array<unsigned char, 64> Prehash::digest() {
    static_assert(crypto_generichash_BYTES_MAX == 64);
    std::array<unsigned char, 64> out{};
    // Finalising ends the hash state, so this is called once, after the last update.
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
}

namespace {

// The global signature: over the file signature and the trusted comment.
bool verify_global(const PublicKey& key, const Signature& s) {
    std::string signed_comment(reinterpret_cast<const char*>(s.signature.data()),
                               s.signature.size());
    signed_comment.append(s.trusted_comment);
    return crypto_sign_verify_detached(
               s.global.data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
               signed_comment.size(), key.key.data()) == 0;
}

}  // namespace

bool verify_prehashed(const PublicKey& key, const Signature& signature,
                      const std::array<unsigned char, 64>& digest) {
    // A legacy signature covers the message itself, so it is refused here before any check against
    // the digest.
    return signature.prehashed &&
           crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                       key.key.data()) == 0 &&
           verify_global(key, signature);
}

bool verify(const PublicKey& key, std::string_view signature_file, std::string_view message) {
    const auto signature = parse_signature(key, signature_file);
    if (!signature) return false;
    if (signature->prehashed) {
        Prehash hash;
        hash.update(message);
        return verify_prehashed(key, *signature, hash.digest());
    }
    return crypto_sign_verify_detached(signature->signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.key.data()) == 0 &&
           verify_global(key, *signature);
}

}  // namespace qelvo::minisign
