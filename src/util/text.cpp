#include "util/text.h"

#include <cstdint>

namespace qelvo {
namespace {

// Decodes the code point at `pos` and its length; an invalid sequence gives
// U+FFFD (not white space) and a length of 1.
char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
    const auto b0 = static_cast<uint8_t>(s[pos]);
    len = 1;
    if (b0 < 0x80) return b0;
    const size_t need = b0 >= 0xF0 && b0 < 0xF5   ? 3
                        : b0 >= 0xE0 && b0 < 0xF0 ? 2
                        : b0 >= 0xC2 && b0 < 0xE0 ? 1
                                                  : 0;
    if (need == 0 || pos + need >= s.size()) return U'\uFFFD';
    char32_t cp = b0 & (0x3F >> need);
    for (size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<uint8_t>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return U'\uFFFD';
        cp = (cp << 6) | (b & 0x3F);
    }
    len = need + 1;
    return cp;
}

// The start of the code point that ends at `end` (exclusive), or end - 1 when
// the bytes before it are not a valid sequence.
size_t start_before(std::string_view s, size_t end) {
    size_t start = end - 1;
    size_t steps = 0;
    while (start > 0 && steps < 3 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    size_t len = 0;
    decode_at(s, start, len);
    return start + len == end ? start : end - 1;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t len = 0;
        if (!is_unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t start = start_before(text, end);
        size_t len = 0;
        if (start < begin || !is_unicode_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace qelvo
