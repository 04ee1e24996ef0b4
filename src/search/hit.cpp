#include "search/hit.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "library/path_hash.hpp"

namespace tovimar {

namespace {

// Lays out the shortest digits in fixed notation from 1e-5 up to below 1e16,
// in exponent notation outside, keeping ".0" on integral values.
template <class F>
std::string shortest(F v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);
  std::string out = negative ? "-" : "";
  const F magnitude = std::abs(v);
  if (magnitude >= F(1e-5) && magnitude < F(1e16)) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
  return out;
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
}

void write_key(std::string& out, std::string_view key) {
  write_string(out, key);
  out.push_back(':');
}

}  // namespace

std::int64_t start_hundredths(double start) {
  const double centis = start * 100;
  if (std::isnan(centis)) return 0;
  if (centis >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (centis <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(centis);
}

std::string passage_hit_id(std::string_view prefix, std::string_view path, double start) {
  return fmt::format("{}_{}_{}", prefix, path_hash(path), start_hundredths(start));
}

std::string item_hit_id(std::string_view path) { return fmt::format("pl_{}", path_hash(path)); }

std::string shortest_f64(double v) { return shortest(v); }
std::string shortest_f32(float v) { return shortest(v); }

std::string write_shots_json(const std::vector<Shot>& shots) {
  std::string out = "[";
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const Shot& s = shots[i];
    if (i) out.push_back(',');
    out += '{';
    write_key(out, "id"), write_string(out, s.id), out += ',';
    write_key(out, "path"), write_string(out, s.path), out += ',';
    write_key(out, "source"), write_string(out, s.source), out += ',';
    write_key(out, "thumb"), write_string(out, s.thumb), out += ',';
    write_key(out, "start"), out += shortest_f64(s.start), out += ',';
    write_key(out, "end"), out += shortest_f64(s.end), out += ',';
    write_key(out, "score"), out += shortest_f32(s.score), out += ',';
    write_key(out, "kind"), write_string(out, s.kind);
    for (auto [key, value] : {std::pair{"speech", &s.speech}, {"caption", &s.caption}, {"onscreen", &s.onscreen}}) {
      if (!*value) continue;
      out += ',';
      write_key(out, key);
      write_string(out, **value);
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace tovimar
