#pragma once
// Small text helpers over UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace tovimar {

// True for the characters Unicode marks White_Space.
bool is_unicode_whitespace(char32_t c);

// The text without Unicode white space at either end (bytes that are not valid
// UTF-8 are kept as they are).
std::string_view trim_unicode(std::string_view text);

// A decimal number written without spaces ("1.5", "+2", "-3e2", "inf"); nothing for
// anything else, an empty text included.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace tovimar
