#include "args_scanner.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <set>

#include "util/pieces.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qelvo {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters a JSON number token may hold; the token is checked whole.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

void skip_space(const char*& p, const char* end) {
    while (p < end && is_space(*p)) ++p;
}

}  // namespace

json parse_noting_duplicates(std::string_view text, std::optional<std::string>& duplicate) {
    std::vector<std::set<std::string>> objects;  // the keys of each open object
    auto cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!objects.empty()) objects.pop_back();
                break;
            case json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!objects.empty() && !objects.back().insert(key).second && !duplicate)
                    duplicate = std::move(key);
                break;
            }
            default:
                break;
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), cb, false);
}

ArgsScanner::ArgsScanner(std::vector<std::string> byte_keys, ByteElementCheck check)
    : byte_keys_(std::move(byte_keys)), check_(std::move(check)) {}

bool ArgsScanner::is_byte_key(const std::string& key) const {
    for (const auto& k : byte_keys_)
        if (k == key) return true;
    return false;
}

void ArgsScanner::feed(std::string_view piece) {
    if (state_ == State::Invalid || ended_ || piece.empty()) return;
    // nlohmann's lexer takes a NUL byte for the end of the input, so what
    // follows one is never read.
    if (auto nul = piece.find('\0'); nul != std::string_view::npos) {
        piece = piece.substr(0, nul);
        ended_ = true;
        // The text is not blank, so it no longer counts as no arguments.
        seen_text_ = true;
    }
    read_joined(pending_, piece, 4096, [this](std::string_view text) { return run(text, false); });
}

bool ArgsScanner::finish() {
    if (state_ != State::Invalid) run(pending_, true);
    pending_.clear();
    pending_.shrink_to_fit();
    if (state_ == State::End) return true;
    return state_ == State::Start && !seen_text_;
}

// Consumes whole tokens of `text`; an unfinished one waits for more input
// unless the input has ended. The number of bytes consumed.
size_t ArgsScanner::run(std::string_view text, bool final) {
    const char* const begin = text.data();
    const char* p = begin;
    const char* const end = begin + text.size();
    auto invalid = [&] {
        state_ = State::Invalid;
        p = end;
    };
    while (p < end && state_ != State::Invalid) {
        switch (state_) {
            case State::Start: {
                // nlohmann skips a byte-order mark only as the very first bytes.
                if (!begun_ && static_cast<unsigned char>(*p) == 0xEF) {
                    if (end - p < 3 && !final) goto need_more;
                    if (end - p < 3 || std::string_view(p, 3) != "\xEF\xBB\xBF") {
                        invalid();
                        break;
                    }
                    p += 3;
                    begun_ = seen_text_ = true;
                    break;
                }
                begun_ = true;
                skip_space(p, end);
                if (p == end) break;
                seen_text_ = true;
                if (*p != '{') {
                    invalid();
                    break;
                }
                ++p;
                state_ = State::ObjectOpen;
                break;
            }
            case State::ObjectOpen:
            case State::Key: {
                skip_space(p, end);
                if (p == end) break;
                if (*p == '}' && state_ == State::ObjectOpen) {
                    ++p;
                    state_ = State::End;
                    break;
                }
                if (*p != '"') {
                    invalid();
                    break;
                }
                const char* q = p + 1;
                while (q < end && *q != '"') {
                    if (*q == '\\' && ++q == end) break;
                    ++q;
                }
                if (q >= end) goto need_more;
                auto key = json::parse(p, q + 1, nullptr, false);
                if (!key.is_string()) {
                    invalid();
                    break;
                }
                values_.push_back(ScannedValue{key.get<std::string>()});
                p = q + 1;
                state_ = State::Colon;
                break;
            }
            case State::Colon:
                skip_space(p, end);
                if (p == end) break;
                if (*p != ':') {
                    invalid();
                    break;
                }
                ++p;
                state_ = State::Value;
                break;
            case State::Value: {
                skip_space(p, end);
                if (p == end) break;
                auto& value = values_.back();
                if (*p == '[' && is_byte_key(value.key)) {
                    value.is_bytes = true;
                    // At least two characters of text per byte ("0,").
                    if (size_hint_) value.bytes.reserve(size_hint_ / 2 + 1);
                    ++p;
                    state_ = State::ArrayFirst;
                    break;
                }
                if (static_cast<unsigned char>(*p) == 0xEF) {  // no mark inside the text
                    invalid();
                    break;
                }
                skip_ = Skip{};
                text_.clear();
                state_ = State::Generic;
                break;
            }
            case State::Generic: {
                if (!scan_generic(p, end, text_, final)) goto need_more;
                auto& value = values_.back();
                value.value = parse_noting_duplicates(text_, value.duplicate);
                text_.clear();
                if (value.value.is_discarded()) {
                    invalid();
                    break;
                }
                state_ = State::AfterValue;
                break;
            }
            case State::ArrayFirst:
            case State::ArrayElem:
            case State::ArrayNext:
                if (!byte_loop(p, end, final)) goto need_more;
                break;
            case State::ArrayElemGeneric: {
                if (!scan_generic(p, end, text_, final)) goto need_more;
                auto& value = values_.back();
                std::optional<std::string> duplicate;
                json v = parse_noting_duplicates(text_, duplicate);
                text_.clear();
                if (v.is_discarded()) {
                    invalid();
                    break;
                }
                if (duplicate && !value.duplicate) value.duplicate = std::move(duplicate);
                element(v);
                state_ = State::ArrayNext;
                break;
            }
            case State::AfterValue:
                skip_space(p, end);
                if (p == end) break;
                if (*p == ',') {
                    state_ = State::Key;
                } else if (*p == '}') {
                    state_ = State::End;
                } else {
                    invalid();
                    break;
                }
                ++p;
                break;
            case State::End:
                skip_space(p, end);
                if (p != end) invalid();
                break;
            case State::Invalid:
                break;
        }
    }
need_more:
    // Nothing after an invalid text is looked at.
    if (state_ == State::Invalid) return text.size();
    return static_cast<size_t>(p - begin);
}

// The elements of a byte array. Plain numbers of up to three digits are read
// here; any other element is parsed alone and judged by `check_`, which
// gives the same messages as the ordinary decoding.
bool ArgsScanner::byte_loop(const char*& p, const char* end, bool final) {
    auto& value = values_.back();
    std::string& out = value.bytes;
    while (p < end) {
        if (state_ != State::ArrayNext && !value.bad_element) p = byte_run(p, end, out);
        if (p == end) break;
        if (state_ == State::ArrayNext) {
            skip_space(p, end);
            if (p == end) return true;
            if (*p == ',') {
                ++p;
                state_ = State::ArrayElem;
                continue;
            }
            if (*p == ']') {
                ++p;
                state_ = State::AfterValue;
                return true;
            }
            state_ = State::Invalid;
            return true;
        }
        skip_space(p, end);
        if (p == end) return true;
        const char c = *p;
        if (c == ']' && state_ == State::ArrayFirst) {
            ++p;
            state_ = State::AfterValue;
            return true;
        }
        if (!is_number_char(c) || c == '+' || c == '.' || c == 'e' || c == 'E') {
            if (static_cast<unsigned char>(c) == 0xEF) {
                state_ = State::Invalid;
                return true;
            }
            skip_ = Skip{};
            text_.clear();
            state_ = State::ArrayElemGeneric;
            return true;
        }
        // The common case: one to three digits, then a delimiter.
        const unsigned d0 = static_cast<unsigned char>(c) - '0';
        if (d0 < 10) {
            unsigned v = d0;
            const char* q = p + 1;
            for (int i = 0; i < 2 && q < end; ++i) {
                const unsigned d = static_cast<unsigned char>(*q) - '0';
                if (d >= 10) break;
                v = v * 10 + d;
                ++q;
            }
            if (q < end && !is_number_char(*q) && v <= 255 && (d0 != 0 || q == p + 1)) {
                if (!value.bad_element) out.push_back(static_cast<char>(v));
                p = q;
                state_ = State::ArrayNext;
                continue;
            }
        }
        const char* q = p;
        while (q < end && is_number_char(*q)) ++q;
        if (q == end && !final) return false;
        if (!number_element(std::string_view(p, static_cast<size_t>(q - p)))) {
            state_ = State::Invalid;
            return true;
        }
        p = q;
        state_ = State::ArrayNext;
    }
    return true;
}

// The bulk of a byte array as JSON.stringify and most writers give it: one
// to three digits and a comma, again and again. Each such element goes
// straight into `out` through a pointer; the first that is anything else
// (white space, a delimiter, a value to check, a token cut by the end of the
// piece) stops the run and is left to the general loop. Called where an
// element is expected, it leaves that state as it is.
const char* ArgsScanner::byte_run(const char* p, const char* end, std::string& out) {
    if (end - p < 4) return p;
    // At least two characters of text per element ("0,").
    const size_t old_size = out.size();
    out.resize(old_size + static_cast<size_t>(end - p) / 2);
    char* const first = out.data() + old_size;
    char* w = first;
    static_assert(std::endian::native == std::endian::little);
    // One element of k digits at `at`, its comma after them; false when the
    // parser's rules must decide it (no digit, more than three, a leading
    // zero, over 255). Reads four characters from `at`. One test decides,
    // without a branch on the length (random bytes have one, two or three
    // digits in no order a predictor learns).
    auto element = [&w](const char* at, unsigned k) {
        uint32_t word;
        std::memcpy(&word, at, 4);
        // The k digits in the lowest places of three, the places before them 0.
        const uint32_t d = ((word ^ 0x30303030u) << (8 * ((3 - k) & 3))) & 0x00FFFFFFu;
        const uint32_t v = (d & 0xFF) * 100 + ((d >> 8) & 0xFF) * 10 + (d >> 16);
        if ((k - 1 > 2u) | ((k > 1) & (at[0] == '0')) | (v > 255)) return false;
        *w++ = static_cast<char>(v);
        return true;
    };
#if defined(__SSE2__)
    // Four elements at a time from sixteen characters, starting at an
    // element. Vector compares find the digits and commas; every digit's
    // value with up to two digits before it is computed in all lanes at once,
    // and the lanes before the first four commas are the elements. Masks
    // tell whether any of the four needs the parser's rules (an empty one,
    // more than three digits, a leading zero, over 255, a character that is
    // neither a digit nor a comma); then the loop below reads them one by one.
    const __m128i zero_char = _mm_set1_epi8('0');
    const __m128i comma_char = _mm_set1_epi8(',');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i none = _mm_setzero_si128();
    const __m128i ten = _mm_set1_epi16(10);
    const __m128i hundred = _mm_set1_epi16(100);
    const __m128i max_byte = _mm_set1_epi16(255);
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i digits = _mm_sub_epi8(block, zero_char);
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digits, nine), digits);
        const __m128i is_comma = _mm_cmpeq_epi8(block, comma_char);
        const auto d = static_cast<uint32_t>(_mm_movemask_epi8(is_digit));
        const auto m = static_cast<uint32_t>(_mm_movemask_epi8(is_comma));
        // The first four commas, all before any other character.
        uint32_t ends = m & ((((d | m) + 1) & ~(d | m)) - 1);
        uint32_t four = 0;
        unsigned at[4];
        for (auto& c : at) {
            c = static_cast<unsigned>(std::countr_zero(ends));
            four |= ends & (0u - ends);
            ends &= ends - 1;
        }
        if (at[3] >= 16) break;
        const uint32_t upto = (2u << at[3]) - 1;  // the lanes of the four
        const auto z = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero_char)));
        // Per lane: its digit, the one before and the one before that (0
        // where there is none in the same element).
        const __m128i ones = _mm_and_si128(digits, is_digit);
        const __m128i tens = _mm_slli_si128(ones, 1);
        const __m128i hundreds =
            _mm_and_si128(_mm_slli_si128(ones, 2), _mm_slli_si128(is_digit, 1));
        auto value = [&](__m128i o, __m128i t, __m128i h) {
            return _mm_add_epi16(_mm_add_epi16(o, _mm_mullo_epi16(t, ten)),
                                 _mm_mullo_epi16(h, hundred));
        };
        const __m128i low = value(_mm_unpacklo_epi8(ones, none), _mm_unpacklo_epi8(tens, none),
                                  _mm_unpacklo_epi8(hundreds, none));
        const __m128i high = value(_mm_unpackhi_epi8(ones, none), _mm_unpackhi_epi8(tens, none),
                                   _mm_unpackhi_epi8(hundreds, none));
        const auto over = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm_cmpgt_epi16(low, max_byte), _mm_cmpgt_epi16(high, max_byte))));
        const uint32_t empty = m & ((m << 1) | 1);
        const uint32_t long_run = d & (d << 1) & (d << 2) & (d << 3);
        const uint32_t leading_zero = z & ~(d << 1) & (d >> 1);
        if (((empty | long_run | leading_zero) & upto) | (over & (four >> 1))) break;
        alignas(16) uint8_t values[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_packus_epi16(low, high));
        for (unsigned i = 0; i < 4; ++i) w[i] = static_cast<char>(values[at[i] - 1]);
        w += 4;
        p += at[3] + 1;
    }
#endif
    // Four characters at once, without a branch on the number of digits
    // (random bytes have one, two or three in no order a predictor learns).
    for (const char* const last = end - 4; p <= last;) {  // room to look at "ddd," whole
        uint32_t word;
        std::memcpy(&word, p, 4);
        // The first comma among the four: the number of digits before it.
        const uint32_t c = word ^ 0x2C2C2C2Cu;
        const uint32_t commas = (c - 0x01010101u) & ~c & 0x80808080u;
        if (commas == 0) break;
        const unsigned k = static_cast<unsigned>(std::countr_zero(commas)) / 8;
        // A character before the comma that is not a digit sets a top bit.
        const uint32_t d = ((word ^ 0x30303030u) << (8 * (3 - k))) & 0x00FFFFFFu;
        if (k == 0 || ((d | (d + 0x00767676u)) & 0x00808080u) != 0) break;
        if (!element(p, k)) break;
        p += k + 1;
    }
    out.resize(old_size + static_cast<size_t>(w - first));
    if (w != first) state_ = State::ArrayElem;
    return p;
}

bool ArgsScanner::number_element(std::string_view token) {
    json v = json::parse(token.begin(), token.end(), nullptr, false);
    if (v.is_discarded() || !v.is_number()) return false;
    element(v);
    return true;
}

void ArgsScanner::element(const json& v) {
    auto& value = values_.back();
    if (value.bad_element) return;
    if (auto error = check_(v)) {
        value.bad_element = std::move(error);
        value.bytes.clear();
        value.bytes.shrink_to_fit();
        return;
    }
    value.bytes.push_back(static_cast<char>(v.get<int64_t>()));
}

bool ArgsScanner::scan_generic(const char*& p, const char* end, std::string& out, bool final) {
    Skip& s = skip_;
    const char* start = p;
    if (!s.started) {
        s.started = true;
        if (*p == '"') {
            s.in_string = true;
            ++p;
        } else if (*p == '[' || *p == '{') {
            s.depth = 1;
            ++p;
        } else {
            s.scalar = true;
        }
    }
    if (s.scalar) {
        while (p < end && !is_space(*p) && *p != ',' && *p != ']' && *p != '}') ++p;
        out.append(start, p);
        return p < end || final;
    }
    while (p < end) {
        const char c = *p++;
        if (s.in_string) {
            if (s.escaped)
                s.escaped = false;
            else if (c == '\\')
                s.escaped = true;
            else if (c == '"') {
                s.in_string = false;
                if (s.depth == 0) break;
            }
        } else if (c == '"') {
            s.in_string = true;
        } else if (c == '[' || c == '{') {
            ++s.depth;
        } else if (c == ']' || c == '}') {
            if (--s.depth == 0) break;
        }
    }
    out.append(start, p);
    const bool done = !s.in_string && s.depth == 0;
    return done;
}

}  // namespace qelvo
