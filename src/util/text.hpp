#pragma once
// Small text helpers over UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace tovimar {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid_utf8(std::string_view s);

// True for the characters Unicode marks White_Space.
bool is_unicode_whitespace(char32_t c);

// The text without Unicode white space at either end (bytes that are not valid
// UTF-8 are kept as they are).
std::string_view trim_unicode(std::string_view text);
// The same at the end only.
std::string_view trim_end_unicode(std::string_view text);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A decimal number written without spaces ("1.5", "+2", "-3e2", "inf"); nothing for
// anything else, an empty text included.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace tovimar
