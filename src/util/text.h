#pragma once
// Unicode text helpers on UTF-8 strings. "Characters" in the studio's rules
// are code points, and blanks are Unicode White_Space (the full-width space
// U+3000 included, U+200B and U+FEFF not). Byte-wise regular expressions cut
// CJK characters apart, so sentence rules scan code points with these.

#include <cstddef>
#include <string>
#include <string_view>

namespace qelvo::text {

// One decoded code point and the bytes it came from. An invalid or truncated
// sequence decodes as U+FFFD covering exactly one byte, so every byte of the
// input belongs to exactly one step and nothing is lost when pieces are
// re-joined from `bytes`.
struct CodePoint {
    char32_t cp;
    std::string_view bytes;
};

// Decodes the code point that starts at byte `pos` (pos < s.size()).
CodePoint decode_at(std::string_view s, size_t pos);

// Forward iteration: for (CodePoint c : text::code_points(s)) { ... }
class CodePointRange {
public:
    class iterator {
    public:
        using value_type = CodePoint;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(std::string_view s, size_t pos) : s_(s), pos_(pos) {}
        CodePoint operator*() const { return decode_at(s_, pos_); }
        iterator& operator++() {
            pos_ += decode_at(s_, pos_).bytes.size();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }
        // Byte offset of the current code point in the text.
        size_t offset() const { return pos_; }

    private:
        std::string_view s_;
        size_t pos_ = 0;
    };

    explicit CodePointRange(std::string_view s) : s_(s) {}
    iterator begin() const { return {s_, 0}; }
    iterator end() const { return {s_, s_.size()}; }

private:
    std::string_view s_;
};

inline CodePointRange code_points(std::string_view s) { return CodePointRange(s); }

// Unicode White_Space: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// The text without leading and trailing White_Space (a view into `s`).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Whether the text is empty or only White_Space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Number of code points (invalid bytes count one each).
size_t count_code_points(std::string_view s);

// The first `n` code points of the text (the whole text when it is shorter).
std::string_view first_code_points(std::string_view s, size_t n);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace qelvo::text
