/*
 * Finds a position in text from two kinds of source. Location tags are split at their signs into a
 * latitude and a longitude part. Subtitle text is cut to a size limit, decoded and searched line
 * by line, first by the "latitude" and "longitude" keys and then by the "gps (" form. Numbers go
 * through one strict decimal parser and pairs through one range check, so a malformed or
 * out-of-range pair gives nothing. The functions share no state and may be called in any order.
 */
#include "analysis/places/gps_text.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace tovimar {

namespace {

// The text without leading Unicode white space.
std::string_view trim_start(std::string_view text) {
  // The trimmed view points into `text`, so the pointer difference is the offset of the first kept
  // character: "  5 " gives offset 2 and returns "5 " with its trailing space. An empty result
  // returns early, as its pointer need not lie in `text`.
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// A decimal number filling the whole text, with an optional sign.
std::optional<double> parse_fixed_decimal(std::string_view text) {
  // from_chars takes a leading "-" but no "+", so the plus is removed here. The second check
  // refuses "+-5", which would otherwise be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // Both tests are needed: empty text sets `ec`, while "1.2.3" parses as 1.2 and is caught only
  // because `ptr` stops before the end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Digits between a part's sign and its first "." (or its end).
std::size_t whole_digits(std::string_view part) {
  // `part` must not be empty, or substr(1) throws; the parts passed in start with their sign.
  const std::string_view body = part.substr(1);
  const std::size_t dot = body.find('.');
  return dot == std::string_view::npos ? body.size() : dot;
}

// Takes latitude first, whatever order the text used, so callers reading "lon, lat" swap the two.
std::optional<GpsPosition> accepted(double lat, double lon) {
  if (!valid_position(lat, lon)) return std::nullopt;
  return GpsPosition{lat, lon};
}

// Expects a lowercased line. From "gps (113.9452, 22.5361, 18)" the pieces are "113.9452" and "
// 22.5361"; the third number is never looked at.
std::optional<GpsPosition> from_gps_brackets(std::string_view line) {
  const std::size_t at = line.find("gps");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_start(line.substr(at + 3));
  if (rest.empty() || rest.front() != '(') return std::nullopt;
  rest.remove_prefix(1);
  std::string_view pieces[2];
  for (auto& piece : pieces) {
    const std::size_t comma = rest.find(',');
    // Without a comma this takes all that is left, so a second piece may end the line, as in
    // "gps(113.9,22.5)"; its bracket is removed below.
    piece = rest.substr(0, comma);
    if (comma == std::string_view::npos) {
      rest = {};
      if (&piece == &pieces[0]) return std::nullopt;  // one piece only
    } else {
      rest = rest.substr(comma + 1);
    }
  }
  auto number = [](std::string_view piece) {
    piece = trim_unicode(piece);
    while (!piece.empty() && piece.back() == ')') piece.remove_suffix(1);
    return parse_fixed_decimal(piece);
  };
  auto lon = number(pieces[0]);
  auto lat = number(pieces[1]);
  if (!lon || !lat) return std::nullopt;
  return accepted(*lat, *lon);
}

}  // namespace

std::optional<GpsPosition> parse_iso6709_text(std::string_view text) {
  text = trim_unicode(text);
  std::vector<std::string_view> parts;
  std::size_t start = std::string_view::npos;  // start of the open part
  auto close = [&](std::size_t end) {
    if (start != std::string_view::npos) parts.push_back(text.substr(start, end - start));
    start = std::string_view::npos;
  };
  // In "+48.8583+002.2945+035.000/" the second sign closes the latitude and the third closes the
  // longitude, which ends the loop before the altitude is read.
  for (std::size_t i = 0; i < text.size() && parts.size() < 2; ++i) {
    const char c = text[i];
    if (c == '+' || c == '-') {
      close(i);
      start = i;
    } else if ((c >= '0' && c <= '9') || c == '.') {
      // continues the open part (characters before the first sign belong to none)
    } else {
      close(i);
    }
  }
  // With two parts already found, the part still open is the altitude and is dropped. With fewer,
  // the text ended inside a part, as in "+48.8583+002.2945", and that part is closed here.
  if (parts.size() < 2) close(text.size());
  if (parts.size() < 2) return std::nullopt;
  // Refuses degrees packed together with minutes: "+0030.5" has four whole digits and would
  // otherwise pass as 30.5 degrees.
  if (whole_digits(parts[0]) > 2 || whole_digits(parts[1]) > 3) return std::nullopt;
  auto lat = parse_fixed_decimal(parts[0]);
  auto lon = parse_fixed_decimal(parts[1]);
  if (!lat || !lon) return std::nullopt;
  return accepted(*lat, *lon);
}

std::optional<GpsPosition> parse_iso6709(std::string_view key, const nlohmann::json& value) {
  if (ascii_lowercase(key).find("location") == std::string::npos || !value.is_string()) return std::nullopt;
  return parse_iso6709_text(value.get_ref<const std::string&>());
}

std::optional<double> number_after_key(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_start(line.substr(at + key.size()));
  if (!rest.empty() && rest.front() == ':') rest = trim_start(rest.substr(1));
  // The scan stops at the first other character, so "22.5431]" gives 22.5431. When nothing
  // matches, the empty text fails to parse and the answer is none.
  std::size_t n = 0;
  while (n < rest.size() && is_number_char(rest[n])) ++n;
  return parse_fixed_decimal(rest.substr(0, n));
}

std::optional<GpsPosition> gps_from_text(std::string_view text) {
  std::size_t at = 0;
  // The last line sets `at` to size + 1, which ends the loop. Empty text still runs once, with one
  // empty line.
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = ascii_lowercase(text.substr(at, nl - at));
    at = nl + 1;
    if (auto lat = number_after_key(line, "latitude")) {
      auto lon = number_after_key(line, "longitude");
      if (!lon) lon = number_after_key(line, "longtitude");
      if (lon)
        if (auto found = accepted(*lat, *lon)) return found;
      // A line with a readable latitude is finished here, even if its longitude is absent or the
      // pair is out of range; the bracket form is not tried on it.
      continue;
    }
    if (auto found = from_gps_brackets(line)) return found;
  }
  return std::nullopt;
}

std::optional<GpsPosition> gps_from_subtitle_bytes(std::string_view bytes) {
  // The cut comes before decoding, so the limit counts raw bytes; a character split by the cut
  // becomes an invalid sequence, which the decoder replaces.
  return gps_from_text(lossy_utf8(bytes.substr(0, subtitle_file_limit)));
}

}  // namespace tovimar
