#pragma once
// Small text helpers: numbers and ASCII classes (UTF-8 itself is util/utf8).
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace tovimar {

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
