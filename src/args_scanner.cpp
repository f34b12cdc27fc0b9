#include "args_scanner.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <set>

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

void JsonValueCounter::feed(std::string_view piece) {
    for (const char c : piece) {
        if (in_string_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                in_string_ = false;
        } else if (c == '"') {
            in_string_ = true;
        } else if (c == '[' || c == '{' || c == ',') {
            ++count_;
        }
    }
}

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
    pending_.feed(piece, [this](std::string_view text) { return run(text, false); });
}

bool ArgsScanner::finish() {
    if (state_ != State::Invalid) run(pending_.held(), true);
    pending_.clear();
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
    // What each step read, counted unless it was the elements of a byte array.
    State step = state_;
    const char* step_from = p;
    auto count_text = [&] {
        if (step != State::ArrayFirst && step != State::ArrayElem && step != State::ArrayNext)
            text_read_ += static_cast<size_t>(p - step_from);
        step = state_;
        step_from = p;
    };
    while (p < end && state_ != State::Invalid) {
        count_text();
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
                // Each member is held, whatever its value.
                counter_.feed(",");
                if (counter_.count() > kMaxJsonValues) {
                    too_many_values_ = true;
                    invalid();
                    break;
                }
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
                    if (!byte_keys_seen_.insert(value.key).second)
                        // A duplicate key, refused as one: its bytes would only
                        // be held in memory, however many repeats come.
                        value.bad_element = "duplicate field `" + value.key + "`";
                    // At least two characters of text per byte ("0,").
                    else if (size_hint_)
                        value.bytes.reserve(size_hint_ / 2 + 1);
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
                const char* from = p;
                const bool done = scan_generic(p, end, text_, final);
                counter_.feed(std::string_view(from, static_cast<size_t>(p - from)));
                if (counter_.count() > kMaxJsonValues) {
                    // Refused before the parse, which would hold them all.
                    too_many_values_ = true;
                    text_.clear();
                    text_.shrink_to_fit();
                    invalid();
                    break;
                }
                if (!done) goto need_more;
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
    count_text();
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

namespace {

#if defined(__SSE2__)
// Sixty-four characters of a byte array from `p`, where an element is
// expected (after '[' or a comma, perhaps before white space). Every element
// of the block that ends with a comma before anything the parser's rules must
// decide is written to `w`, and the position after that comma returned; `p`
// itself when there is none. Decided here: elements of one to three digits
// without a leading zero and at most 255, with any JSON white space before
// or after them and around the commas. Left to the parser's rules: any other
// character, an empty element, white space inside a number, more than three
// digits, a leading zero, a value over 255.
//
// Vector compares give a bit per character for digits, commas and white
// space. Every digit's value, together with the one or two digits before it
// in the same number, is computed in all lanes at once, so the value of an
// element is in the lane of its last digit. The checks are bit operations on
// the masks; an addition carries a bit across a run of white space to the
// character after it.
const char* decode_block(const char* p, char*& w) {
    const __m128i zero_char = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i comma_char = _mm_set1_epi8(',');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i five = _mm_set1_epi8(5);
    const __m128i twenty_five = _mm_set1_epi8(25);
    // The lanes before the block hold no digit of an element in it.
    __m128i prev_ones = _mm_setzero_si128();
    __m128i prev_is_digit = _mm_setzero_si128();
    uint64_t digit = 0, comma = 0, white = 0, zero = 0, over = 0;
    // One more block of room, for the reads of lane 64 below.
    alignas(16) uint8_t values[80];
    _mm_store_si128(reinterpret_cast<__m128i*>(values + 64), _mm_setzero_si128());
    auto bits = [](__m128i m, int k) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k);
    };
    for (int k = 0; k < 4; ++k) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i digits = _mm_sub_epi8(block, zero_char);
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digits, nine), digits);
        const __m128i ones = _mm_and_si128(digits, is_digit);
        // The digit one and two places before, each lane's own digit counted
        // only when every digit between belongs to the same number.
        const __m128i tens = _mm_or_si128(_mm_slli_si128(ones, 1), _mm_srli_si128(prev_ones, 15));
        const __m128i hundreds = _mm_and_si128(
            _mm_or_si128(_mm_slli_si128(ones, 2), _mm_srli_si128(prev_ones, 14)),
            _mm_or_si128(_mm_slli_si128(is_digit, 1), _mm_srli_si128(prev_is_digit, 15)));
        prev_ones = ones;
        prev_is_digit = is_digit;
        // Value = 10 (10 h + t) + o in bytes: 10 h + t is at most 99, and
        // the value is over 255 when that is over 25, or 25 with o over 5.
        auto times_ten = [](__m128i x) {
            const __m128i x2 = _mm_add_epi8(x, x);
            const __m128i x4 = _mm_add_epi8(x2, x2);
            return _mm_add_epi8(_mm_add_epi8(x4, x4), x2);
        };
        const __m128i upper = _mm_add_epi8(times_ten(hundreds), tens);
        // Wrapped past 255 only where `too_big` says so.
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 * k),
                        _mm_add_epi8(times_ten(upper), ones));
        const __m128i too_big = _mm_or_si128(
            _mm_cmpgt_epi8(upper, twenty_five),
            _mm_and_si128(_mm_cmpeq_epi8(upper, twenty_five), _mm_cmpgt_epi8(ones, five)));
        const __m128i is_white = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, space), _mm_cmpeq_epi8(block, tab)),
            _mm_or_si128(_mm_cmpeq_epi8(block, line_feed), _mm_cmpeq_epi8(block, carriage_return)));
        digit |= bits(is_digit, k);
        comma |= bits(_mm_cmpeq_epi8(block, comma_char), k);
        white |= bits(is_white, k);
        zero |= bits(_mm_cmpeq_epi8(block, zero_char), k);
        over |= bits(too_big, k);
    }
    const uint64_t starts = digit & ~(digit << 1);
    const uint64_t long_run = digit & (digit << 1) & (digit << 2) & (digit << 3);
    const uint64_t leading_zero = zero & starts & (digit >> 1);
    // The first character after each run of white space that follows a
    // digit: a digit there is a number split by white space.
    const uint64_t after_digit = (white + ((digit << 1) & white)) & ~white;
    // The first character that is not white space after each comma (and
    // after the start of the block, where an element is expected): a comma
    // there ends an empty element.
    const uint64_t after_comma_start = (comma << 1) | 1;
    const uint64_t after_comma =
        ((white + (after_comma_start & white)) & ~white) | (after_comma_start & ~white);
    const uint64_t odd = ~(digit | comma | white) | long_run | leading_zero |
                         (after_digit & digit) | (after_comma & comma) | (over & digit);
    // The commas before the first character the rules must decide.
    const uint64_t ends = comma & ((odd & (0 - odd)) - 1);
    if (ends == 0) return p;
    const int last = 63 - std::countl_zero(ends);
    // The last digit of every element up to the last such comma.
    uint64_t elements = digit & ~(digit >> 1) & ((uint64_t{1} << last) - 1);
    char* const stop = w + std::popcount(elements);
    // Four at a time; past the last element the lane read is 64, and what is
    // written there is overwritten or never counted.
    do {
        w[0] = static_cast<char>(values[std::countr_zero(elements)]);
        elements &= elements - 1;
        w[1] = static_cast<char>(values[std::countr_zero(elements)]);
        elements &= elements - 1;
        w[2] = static_cast<char>(values[std::countr_zero(elements)]);
        elements &= elements - 1;
        w[3] = static_cast<char>(values[std::countr_zero(elements)]);
        elements &= elements - 1;
        w += 4;
    } while (w < stop);
    w = stop;
    return p + last + 1;
}
#endif

}  // namespace

// The bulk of a byte array: numbers of one to three digits, commas and white
// space, as JSON.stringify, Python's json.dumps (with or without indent) and
// most writers give it. The elements go into `out` through a small buffer;
// the first that needs the parser's rules (or a token cut by the end of the
// piece) stops the run and is left to the general loop. Called where an
// element is expected; after a run it is still expected.
const char* ArgsScanner::byte_run(const char* p, const char* end, std::string& out) {
    static_assert(std::endian::native == std::endian::little);
    // Room for a block's elements (at most 32) and four written at once.
    constexpr size_t kChunk = 4096;
    char buf[kChunk + 40];
    char* const full = buf + kChunk;
    bool any = false;
    for (;;) {
        char* w = buf;
#if defined(__SSE2__)
        while (end - p >= 64 && w < full) {
            const char* next = decode_block(p, w);
            if (next == p) break;
            p = next;
        }
#endif
        // The short end of a piece, and machines without SSE2: elements of
        // one to three digits right before a comma, four characters at once,
        // without a branch on the number of digits (random bytes have one,
        // two or three in no order a predictor learns).
        for (const char* const last = end - 4; p <= last && w < full;) {
            uint32_t word;
            std::memcpy(&word, p, 4);
            // The first comma among the four: the number of digits before it.
            const uint32_t c = word ^ 0x2C2C2C2Cu;
            const uint32_t commas = (c - 0x01010101u) & ~c & 0x80808080u;
            if (commas == 0) break;
            const unsigned k = static_cast<unsigned>(std::countr_zero(commas)) / 8;
            // The k digits in the lowest places of three, the places before
            // them 0; a character that is not a digit sets a top bit.
            const uint32_t d = ((word ^ 0x30303030u) << (8 * ((3 - k) & 3))) & 0x00FFFFFFu;
            if (k == 0 || ((d | (d + 0x00767676u)) & 0x00808080u) != 0) break;
            const uint32_t v = (d & 0xFF) * 100 + ((d >> 8) & 0xFF) * 10 + (d >> 16);
            if ((k > 1 && p[0] == '0') || v > 255) break;
            *w++ = static_cast<char>(v);
            p += k + 1;
        }
        if (w != buf) {
            out.append(buf, static_cast<size_t>(w - buf));
            any = true;
        }
        if (w < full) break;
    }
    if (any) state_ = State::ArrayElem;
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
