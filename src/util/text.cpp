/*
 * Decodes UTF-8 by hand, one code point at a time, and builds trimming, counting and cutting on
 * that one decoder. The loops move on by the size of the decoded bytes, which is at least one even
 * for bad input, so they end and never cut a valid sequence apart. Trimmed and shortened results
 * are views into the caller's text.
 */
#include "util/text.h"

namespace qelvo::text {

CodePoint decode_at(std::string_view s, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    const CodePoint invalid{U'\uFFFD', s.substr(pos, 1)};
    if (b0 < 0x80) return {b0, s.substr(pos, 1)};

    size_t len;
    char32_t cp;
    char32_t min;
    // The lead byte's high bits give the length and its low bits start the value; min is the least
    // value that needs that length. C0 80 decodes to 0, below 0x80, and is refused.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return invalid;
    }
    // A sequence cut off by the end of the text yields one bad byte, and the next step starts at
    // the byte after it.
    if (pos + len > s.size()) return invalid;
    for (size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return invalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
    return {cp, s.substr(pos, len)};
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        CodePoint c = decode_at(s, pos);
        if (!is_white_space(c.cp)) break;
        pos += c.bytes.size();
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    // Scan forward: the end of the last non-blank code point is the cut.
    size_t keep = 0;
    // For "a b " keep goes 1, 1, 3, 3, so the inner blank stays.
    for (size_t pos = 0; pos < s.size();) {
        CodePoint c = decode_at(s, pos);
        pos += c.bytes.size();
        if (!is_white_space(c.cp)) keep = pos;
    }
    return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

size_t count_code_points(std::string_view s) {
    size_t n = 0;
    for (size_t pos = 0; pos < s.size(); ++n) pos += decode_at(s, pos).bytes.size();
    return n;
}

std::string_view first_code_points(std::string_view s, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n && pos < s.size(); ++i) pos += decode_at(s, pos).bytes.size();
    return s.substr(0, pos);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+4E2D becomes E4 B8 AD: its top 4 bits, then 6, then 6, each under its marker bits.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace qelvo::text
