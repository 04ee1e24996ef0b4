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
// anything else, an empty text included. The point is always ".", whatever the
// process locale says; a value beyond the double's range reads as an infinity
// and one too small for it as zero, both with the text's sign.
std::optional<double> parse_decimal(std::string_view text);

// ASCII character classes and case, the same under every locale (the <cctype>
// functions follow LC_CTYPE, which the window build takes from the environment).
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view s);

}  // namespace tovimar
