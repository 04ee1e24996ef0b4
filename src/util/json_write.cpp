/*
 * Writes compact JSON text by hand and carries finished text through code that passes JSON values.
 * Free functions turn numbers and strings into text, and the object writer joins them in call
 * order, with the commas handled in one place. Finished text can be wrapped as a binary value with
 * a marker subtype; answer_text unwraps it byte for byte and answer_value parses it back, while
 * unmarked values take the ordinary route.
 */
#include "util/json_write.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tovimar {

namespace {

// Lays out the shortest digits in fixed notation from 1e-5 up to below 1e16,
// in exponent notation outside, keeping ".0" on integral values.
template <class F>
std::string shortest(F v) {
  // JSON has no infinity or not-a-number.
  if (!std::isfinite(v)) return "null";
  // Zero lies below the fixed-notation range and would come out as 0e0.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value of type
  // F, so the float 0.1f stays 0.1 instead of showing its longer double expansion.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars takes a minus but not a plus, so the plus of e+03 is stepped over.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);
  std::string out = negative ? "-" : "";
  const F magnitude = std::abs(v);
  if (magnitude >= F(1e-5) && magnitude < F(1e16)) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      // 0.00012 has digits 12 and exponent -4, so point is -3 and three zeros go in front.
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // 1200 has digits 12 and point 4: two zeros fill up to the point, giving 1200.0.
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

}  // namespace

std::string shortest_f64(double v) { return shortest(v); }
std::string shortest_f32(float v) { return shortest(v); }

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // As signed chars, the bytes of non-ASCII UTF-8 text would be negative and fall into the
    // control-character branch below.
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

void append_json_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::key(std::string_view key) {
  // The buffer starts as the opening brace, so more than one character means a member is already
  // there.
  if (out_.size() > 1) out_.push_back(',');
  append_json_key(out_, key);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::text(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::optional_text(std::string_view k, const std::optional<std::string>& value) {
  if (value) return text(k, *value);
  return raw(k, "null");
}

JsonObjectWriter& JsonObjectWriter::f64(std::string_view k, double value) { return raw(k, shortest_f64(value)); }

JsonObjectWriter& JsonObjectWriter::optional_f64(std::string_view k, const std::optional<double>& value) {
  return raw(k, value ? shortest_f64(*value) : "null");
}

JsonObjectWriter& JsonObjectWriter::f32(std::string_view k, float value) { return raw(k, shortest_f32(value)); }

JsonObjectWriter& JsonObjectWriter::integer(std::string_view k, std::uint64_t value) { return raw(k, std::to_string(value)); }

// The text goes in unchecked and unescaped, so it must be one complete JSON value.
JsonObjectWriter& JsonObjectWriter::raw(std::string_view k, std::string_view json_text) {
  key(k);
  out_ += json_text;
  return *this;
}

std::string JsonObjectWriter::done() {
  out_.push_back('}');
  return std::move(out_);
}

namespace {

// Marks a binary value as the text of a written answer.
constexpr std::uint8_t written_answer_subtype = 0x4A;

bool is_written_answer(const nlohmann::json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == written_answer_subtype;
}

}  // namespace

nlohmann::json written_answer(std::string text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), written_answer_subtype);
}

std::string answer_text(const nlohmann::json& answer) {
  if (is_written_answer(answer)) {
    const auto& bytes = answer.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json answer_value(const nlohmann::json& answer) {
  if (!is_written_answer(answer)) return answer;
  // Throws if the wrapped text is not valid JSON.
  return nlohmann::json::parse(answer_text(answer));
}

}  // namespace tovimar
