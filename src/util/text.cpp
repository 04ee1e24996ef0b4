#include "util/text.hpp"

#include <charconv>

#include <cstdint>
#include <optional>

namespace tovimar {

namespace {

// Decodes the character starting at `i`; nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<std::uint8_t>(s[i + k]);
    if ((cont >> 6) != 0x2) return std::nullopt;
    c = (c << 6) | (cont & 0x3F);
  }
  return std::pair{c, len};
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto d = decode_at(text, start);
    if (!d || !is_unicode_whitespace(d->first)) break;
    start += d->second;
  }
  std::size_t end = start;  // one past the last character that is not white space
  for (std::size_t i = start; i < text.size();) {
    auto d = decode_at(text, i);
    std::size_t len = d ? d->second : 1;
    if (!d || !is_unicode_whitespace(d->first)) end = i + len;
    i += len;
  }
  return text.substr(start, end - start);
}

std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace tovimar
