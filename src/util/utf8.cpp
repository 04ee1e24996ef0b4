/*
 * Decodes, encodes, repairs and trims UTF-8 held in plain byte strings. decode_utf8_at is the one
 * place that decides whether a sequence is well formed, and the other readers walk the text
 * through it, directly or by way of next_code_point. They differ in what they do when it answers
 * nothing: stop, replace, or step over the byte. None of them keeps state between calls.
 */
#include "util/utf8.hpp"

#include <cstdint>

namespace tovimar {

namespace {

// The length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t sequence_length(std::uint8_t b) {
  return b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
}

}  // namespace

std::optional<Utf8Char> decode_utf8_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const auto b = static_cast<std::uint8_t>(s[i]);
  const std::size_t len = sequence_length(b);
  // Rejecting a cut-off sequence here keeps the loop below from reading past the end of s.
  if (len == 0 || i + len > s.size()) return std::nullopt;
  // Masks off the length marker of the lead byte, leaving its payload bits; each continuation byte
  // then adds six more.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<std::uint8_t>(s[i + k]);
    if ((cont >> 6) != 0x2) return std::nullopt;
    c = (c << 6) | (cont & 0x3F);
  }
  // Smallest value allowed for each length, indexed by len, which refuses overlong forms: C0 80
  // decodes to 0, below the 0x80 that two bytes require.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  return Utf8Char{c, len};
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto d = decode_utf8_at(s, i);
  if (!d) {
    // Moving on by one byte even on failure guarantees that a loop over the text ends.
    ++i;
    return 0xFFFD;
  }
  i += d->length;
  return d->value;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;  // not a scalar value
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For example U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_utf8_at(s, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const auto d = decode_utf8_at(s, i)) {
      out.append(s.substr(i, d->length));
      i += d->length;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // The lead byte goes with the continuation bytes that follow it, up to the
    // length it announces.
    std::size_t len = sequence_length(static_cast<std::uint8_t>(s[i]));
    ++i;
    // A stray continuation byte has len 0 and is replaced alone. E2 82 followed by "A" gives one
    // U+FFFD and then "A", since "A" is no continuation byte.
    while (i < s.size() && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80 && len > 1) {
      ++i;
      --len;
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Ill-formed bytes count one each, so a truncated E2 82 counts as two here, although lossy_utf8
  // makes a single U+FFFD of it.
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end_unicode(std::string_view text) {
  // The walk goes forward because a character's length is known from its lead byte. Text that is
  // all white space leaves end at 0 and yields an empty view.
  std::size_t end = 0;  // one past the last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_utf8_at(text, i);
    const std::size_t len = d ? d->length : 1;
    if (!d || !is_unicode_whitespace(d->value)) end = i + len;
    i += len;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto d = decode_utf8_at(text, start);
    if (!d || !is_unicode_whitespace(d->value)) break;
    start += d->length;
  }
  return trim_end_unicode(text.substr(start));
}

}  // namespace tovimar
