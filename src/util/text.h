#pragma once
// Text helpers that work on UTF-8 code points rather than bytes.

#include <string>
#include <string_view>

namespace qelvo {

// Whether a code point has the Unicode White_Space property (U+3000 and the
// other wide blanks included; U+200B and U+FEFF are not white space).
bool is_unicode_space(char32_t cp);

// The text without leading and trailing Unicode white space. Bytes that are
// not valid UTF-8 count as ordinary characters.
std::string_view trim_unicode(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace qelvo
