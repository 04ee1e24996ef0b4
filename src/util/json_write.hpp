#pragma once
// Pieces of hand-written compact JSON: the shortest decimal form of a float and
// a JSON string literal. Used where a file or an answer keeps its keys in a set
// order and its 32-bit floats in their own shortest form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovimar {

// The shortest decimal of a 64-bit (or 32-bit) float: "3.0", "1e16", "1.5e-7";
// "null" when it is not finite.
std::string shortest_f64(double v);
std::string shortest_f32(float v);

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, everything else (non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view s);
// Appends "key": .
void append_json_key(std::string& out, std::string_view key);

// Builds one compact JSON object member by member, in the order they are added.
class JsonObjectWriter {
 public:
  JsonObjectWriter& text(std::string_view key, std::string_view value);
  JsonObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value);  // null when absent
  JsonObjectWriter& f64(std::string_view key, double value);
  JsonObjectWriter& optional_f64(std::string_view key, const std::optional<double>& value);  // null when absent
  JsonObjectWriter& f32(std::string_view key, float value);
  JsonObjectWriter& integer(std::string_view key, std::uint64_t value);
  JsonObjectWriter& raw(std::string_view key, std::string_view json_text);  // a value written already
  std::string done();  // the object, closed; the writer is spent

 private:
  JsonObjectWriter& key(std::string_view key);
  std::string out_ = "{";
};

// "[" + the written elements joined by "," + "]".
template <class Range, class Write>
std::string json_array_text(const Range& elements, Write write) {
  std::string out = "[";
  for (const auto& e : elements) {
    if (out.size() > 1) out.push_back(',');
    out += write(e);
  }
  out.push_back(']');
  return out;
}

// A command's answer written in full by its record's writer (members in the
// record's order, 32-bit floats in their own shortest form). It travels through
// the command layer as a JSON value and is sent exactly as written; whoever sends
// an answer takes its text with answer_text.
nlohmann::json written_answer(std::string text);
// The text sent for an answer: a written answer as it is, any other value compact.
std::string answer_text(const nlohmann::json& answer);
// An answer as a plain value: a written answer read back (its member order is
// then that of any value); any other value as it is.
nlohmann::json answer_value(const nlohmann::json& answer);

}  // namespace tovimar
