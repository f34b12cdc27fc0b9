/*
 * Checks the UTF-8 text helpers on literal strings: trimming at Unicode white space, counting and
 * cutting by code point, and decoding and encoding. Malformed input has its own test, since
 * iteration must hand back the source bytes unchanged.
 */
#include "util/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qelvo {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"  abc  ", "abc"},
        {"\u3000\u3000分镜\u3000", "分镜"},  // full-width space
        {"\t\n\r\v\f x \u00a0\u0085", "x"},  // ASCII controls, NBSP, NEL
        {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680y", "y"},
        {"\u200bz\u200b", "\u200bz\u200b"},  // zero-width space is not White_Space
        {"\ufeffz", "\ufeffz"},              // nor is the BOM
        {"", ""},
        {" \u3000 ", ""},
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
    // A one-sided trim leaves the white space at the other end alone.
    EXPECT_EQ(text::trim_start("\u3000a "), "a ");
    EXPECT_EQ(text::trim_end(" a\u3000"), " a");
    EXPECT_TRUE(text::is_blank(" \u3000\n"));
    // U+3002 (E3 80 82) shares its first two bytes with the full-width space U+3000 (E3 80 80), so
    // white space must be matched on whole code points.
    EXPECT_FALSE(text::is_blank(" 。"));
}

TEST(Text, CountsAndCutsByCodePoint) {
    EXPECT_EQ(text::count_code_points("abc"), 3u);
    EXPECT_EQ(text::count_code_points("分镜图"), 3u);
    // Six bytes, 1 + 4 + 1, count as three.
    EXPECT_EQ(text::count_code_points("a😀b"), 3u);
    EXPECT_EQ(text::first_code_points("分镜图abc", 2), "分镜");
    // A limit beyond the end returns the whole string.
    EXPECT_EQ(text::first_code_points("ab", 5), "ab");
    EXPECT_EQ(text::first_code_points("😀x", 1), "😀");
}

TEST(Text, InvalidBytesStepOneAtATimeAndAreKept) {
    // A lone continuation byte, an overlong form, an encoded surrogate and a
    // 3-byte sequence cut short: each byte is one U+FFFD step.
    const std::string bad = std::string("\x80") + "\xc0\xaf" + "\xed\xa0\x80" + "\xe5\x88";
    size_t steps = 0;
    std::string rejoined;
    for (text::CodePoint c : text::code_points(bad)) {
        EXPECT_EQ(c.cp, U'\uFFFD');
        EXPECT_EQ(c.bytes.size(), 1u);
        rejoined += c.bytes;
        ++steps;
    }
    // 1 + 2 + 3 + 2 bytes make eight steps.
    EXPECT_EQ(steps, bad.size());
    EXPECT_EQ(rejoined, bad);
}

TEST(Text, DecodesAndEncodesEveryLength) {
    // U+007F is the last one-byte code point and U+0800 the first of three bytes.
    const std::u32string cps = {U'a', U'\u00e9', U'\u3002', U'\U0001F600', U'\u007f', U'\u0800'};
    std::string utf8;
    for (char32_t cp : cps) text::append_utf8(utf8, cp);
    EXPECT_EQ(utf8, "a\u00e9\u3002\U0001F600\u007f\u0800");
    std::u32string back;
    for (text::CodePoint c : text::code_points(utf8)) back += c.cp;
    EXPECT_EQ(back, cps);
}

}  // namespace
}  // namespace qelvo
