#pragma once
// UTF-8: decoding and encoding scalar values, checking and repairing text, the
// Unicode White_Space property and trimming by it. A well-formed sequence is the
// shortest form of a value up to U+10FFFF that is not a surrogate.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovimar {

struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;  // bytes
};

// The character starting at s[i]; nothing for an ill-formed or truncated
// sequence (or when i is past the end).
std::optional<Utf8Char> decode_utf8_at(std::string_view s, std::size_t i);

// The character starting at s[i], advancing i past it; an ill-formed byte reads
// as U+FFFD and advances i by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Text with each ill-formed sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Characters in the text, as next_code_point walks it.
std::size_t char_count(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without Unicode white space at either end (bytes that are not
// well-formed UTF-8 are kept as they are).
std::string_view trim_unicode(std::string_view text);
// The same at the end only.
std::string_view trim_end_unicode(std::string_view text);

}  // namespace tovimar
