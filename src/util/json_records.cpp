/*
 * Parses JSON text into a value tree, lets a record be read from that tree field by field, and
 * words the errors for what does not fit. Parsing can refuse repeated members, which the finished
 * tree no longer shows. A record reader is then made over one value: check settles its overall
 * shape, and member finds a field by name or by position. A short array passes check, so a missing
 * element is reported only when its field is read.
 */
#include "util/json_records.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

namespace tovimar {

namespace {

// A whole number keeps one decimal, so the float 3.0 reads as 3.0 and not like the integer 3; from
// 1e16 up the general form avoids long rows of digits.
std::string float_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string:
      return "string " + json(v.get<std::string>()).dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

Result<json> parse_json_text(std::string_view text, bool reject_duplicates) {
  // One set of member names for each object still open, innermost last, so {"a":{"a":1}} passes
  // while {"a":1,"a":2} is a duplicate.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    // The callback answers true throughout, since false would drop the value from the result;
    // after the first duplicate it just stops looking.
    if (!reject_duplicates || duplicate) return true;
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json v = json::parse(text.begin(), text.end(), cb);
    // Reached only when the whole text has parsed, so a syntax error is reported ahead of a
    // duplicate.
    if (duplicate) return fail(duplicate_field(*duplicate));
    return v;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Keeps a reference to the value and views of the field names, so both must outlive the reader.
RecordReader::RecordReader(const json& v, std::string_view struct_name, std::vector<std::string_view> fields)
    : value_(v), struct_name_(struct_name), fields_(std::move(fields)) {}

Status RecordReader::check() const {
  if (value_.is_array() && value_.size() > fields_.size())
    return fail(fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
  if (value_.is_object() || value_.is_array()) return {};
  return fail(invalid_type(value_, "struct " + struct_name_));
}

const json* RecordReader::member(std::string_view name) const {
  if (value_.is_object()) {
    auto it = value_.find(name);
    return it == value_.end() ? nullptr : &*it;
  }
  if (value_.is_array()) {
    // With fields a and b, the array [7] gives 7 for a and a null pointer for b.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i] == name) return i < value_.size() ? &value_[i] : nullptr;
  }
  return nullptr;
}

std::string RecordReader::missing_value_error(std::string_view name) const {
  if (value_.is_array()) {
    return fmt::format("invalid length {}, expected struct {} with {} element{}", value_.size(), struct_name_,
                       fields_.size(), fields_.size() == 1 ? "" : "s");
  }
  return missing_field(name);
}

}  // namespace tovimar
