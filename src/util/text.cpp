/*
 * Turns decimal text into a double and lowers ASCII letters, both independent of the locale.
 * parse_decimal leaves the reading to std::from_chars and consults decimal_exponent when the
 * number does not fit a double, to tell too large from too small.
 */
#include "util/text.hpp"

#include <charconv>
#include <limits>

#include <cstdint>
#include <optional>

namespace tovimar {

namespace {

// The power of ten of the first significant digit of a number that from_chars read
// whole but found out of range: below zero it was too small, else too large.
long long decimal_exponent(std::string_view text) {
  if (text.front() == '-') text.remove_prefix(1);
  const auto e_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e_at);
  const auto point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  long long lead = 0;
  if (auto nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    lead = static_cast<long long>(whole.size() - nz) - 1;
  } else if (auto fz = fraction.find_first_not_of('0'); fz != std::string_view::npos) {
    // Zeros after the point push the first significant digit down: "0.0012" has two, so fz is 2
    // and lead is -3.
    lead = -static_cast<long long>(fz) - 1;
  }
  long long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view e = text.substr(e_at + 1);
    const bool minus = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), exponent);
    // An exponent too long for a long long is left unset by from_chars. A quarter of the maximum
    // stands in for it, so adding lead cannot overflow.
    if (ec == std::errc::result_out_of_range) exponent = std::numeric_limits<long long>::max() / 4;
    if (minus) exponent = -exponent;
  }
  return lead + exponent;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "1.5x" and " 2" end here.
  if (end != text.data() + text.size()) return std::nullopt;
  // Here v was not set, though the text was read whole: "-1e400" gives minus infinity, "1e-400"
  // gives zero.
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text.front() == '-';
    double magnitude = decimal_exponent(text) < 0 ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tovimar
