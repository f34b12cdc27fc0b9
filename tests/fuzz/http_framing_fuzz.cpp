// Fuzz target: the bridge's framing of requests on any bytes, as a socket
// delivers them, cut at any points: the head reader, the framing read from
// a whole head, and the chunked decoder on what follows it.
//
// The first two bytes choose the cuts; the rest is what the peer sent.
// Checked besides the sanitizers' findings: bytes cut anywhere are read as
// the same bytes whole are (the same verdict on the head, the same data,
// state and bytes used by the decoder); a length taken is within the limit,
// and so is the decoded data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/http_framing.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view bytes) {
    std::fprintf(stderr, "FINDING: %s: %.*s\n", what, static_cast<int>(bytes.size()), bytes.data());
    std::abort();
}

// Small limits, so that short inputs reach every refusal.
constexpr uint64_t kBodyLimit = 4096;
const qelvo::HeadLimits kLimits{512, 8, std::chrono::milliseconds(1000), 128};

// Cut points in [0, size], from the seed (a small linear congruential walk).
std::vector<size_t> cuts(uint16_t seed, size_t size) {
    std::vector<size_t> out;
    uint32_t x = seed | 1u;
    size_t at = 0;
    while (at < size) {
        x = x * 1103515245u + 12345u;
        at += 1 + (x >> 16) % (seed % 7 == 0 ? 3 : 97);
        out.push_back(std::min(at, size));
    }
    return out;
}

struct Decoded {
    std::string data;
    size_t used = 0;
    qelvo::ChunkedDecoder::State state = qelvo::ChunkedDecoder::State::Reading;
};

Decoded decode(std::string_view body, const std::vector<size_t>& at) {
    qelvo::ChunkedDecoder decoder(kBodyLimit, kLimits.line);
    Decoded out;
    size_t from = 0;
    for (size_t to : at) {
        if (to <= from) continue;
        // While it reads on, the decoder uses every byte it is given.
        const size_t piece = to - from;
        const size_t used = decoder.feed(body.substr(from, piece), [&](std::string_view d) {
            out.data.append(d);
            return true;
        });
        from += used;
        if (decoder.state() != qelvo::ChunkedDecoder::State::Reading) break;
        if (used != piece) finding("the decoder left bytes of a piece unread", body);
    }
    out.used = from;
    out.state = decoder.state();
    if (decoder.size() != out.data.size()) finding("the decoder miscounts its data", body);
    if (out.data.size() > kBodyLimit) finding("the decoder passed the body limit", body);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t seed = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::vector<size_t> at = cuts(seed, bytes.size());

    // The head, scanned as it arrives and whole.
    qelvo::HeadScan pieces;
    qelvo::Head verdict = qelvo::Head::Partial;
    size_t seen = 0;
    for (size_t to : at) {
        seen = to;
        verdict = qelvo::scan_head(bytes.substr(0, to), pieces, kLimits);
        if (verdict != qelvo::Head::Partial) break;
    }
    qelvo::HeadScan whole;
    if (qelvo::scan_head(bytes.substr(0, seen), whole, kLimits) != verdict ||
        (verdict == qelvo::Head::Whole && whole.end != pieces.end))
        finding("a head read in pieces differs from it whole", bytes);
    if (verdict != qelvo::Head::Whole && verdict != qelvo::Head::Partial &&
        qelvo::head_fault(verdict, kLimits).message.empty())
        finding("a refusal without its fault", bytes);

    std::string_view body = bytes;
    if (verdict == qelvo::Head::Whole) {
        const auto framed = qelvo::frame_request(bytes.substr(0, pieces.end), kBodyLimit);
        if (const auto* f = std::get_if<qelvo::Framing>(&framed)) {
            if (f->body == qelvo::Framing::Body::Length &&
                (f->length == 0 || f->length > kBodyLimit))
                finding("a length outside 1..limit was taken", bytes);
        } else if (std::get<qelvo::HeadFault>(framed).message.empty()) {
            finding("a refusal without its fault", bytes);
        }
        body = bytes.substr(pieces.end);
    }

    // The same length's parse, on the bytes as a header value, against a
    // reading in 128 bits: digits alone, and a value below 2^64.
    const std::string_view text = body.substr(0, 24);
    std::optional<uint64_t> expected;
    if (!text.empty()) {
        unsigned __int128 wide = 0;
        bool digits = true;
        for (char c : text) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) wide = wide * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && wide <= UINT64_MAX) expected = static_cast<uint64_t>(wide);
    }
    if (qelvo::parse_content_length(text) != expected)
        finding("a length parsed otherwise than digits alone below 2^64", bytes);

    const Decoded one = decode(body, {body.size()});
    const Decoded cut = decode(body, cuts(static_cast<uint16_t>(seed * 31 + 7), body.size()));
    if (one.data != cut.data || one.state != cut.state || one.used != cut.used)
        finding("a chunked body read in pieces differs from it whole", bytes);
    if (one.state == qelvo::ChunkedDecoder::State::Reading && one.used != body.size())
        finding("the decoder stopped early without a verdict", bytes);
    return 0;
}
