#pragma once
// Typed records read from JSON, with the reader's own error texts:
//   missing field `x`, duplicate field `x`, invalid type: string "a", expected u8,
//   invalid value: integer `300`, expected u8, invalid length 1, expected struct X with 2 elements.
// Records are read from an object (by member name) or from an array (by position).
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tovimar {

using json = nlohmann::json;

// How the reader names a value it did not expect: string "a", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.
std::string describe_json_value(const json& v);
std::string invalid_type(const json& v, std::string_view expected);
std::string invalid_value(const json& v, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// Parses JSON text. With reject_duplicates, an object holding one member twice
// fails with "duplicate field `x`" (members of nested values included).
Result<json> parse_json_text(std::string_view text, bool reject_duplicates = false);

template <class T>
struct JsonReader;  // specialised per type below; records provide their own

template <class T>
Result<T> read_json(const json& v) {
  return JsonReader<T>::read(v);
}

template <>
struct JsonReader<json> {
  static Result<json> read(const json& v) { return v; }
};

template <>
struct JsonReader<std::string> {
  static Result<std::string> read(const json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct JsonReader<bool> {
  static Result<bool> read(const json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <class T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonReader<T> {
  static Result<T> read(const json& v) {
    constexpr auto name = integer_type_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail(invalid_value(v, name));
      return static_cast<T>(i);
    }
    return fail(invalid_type(v, name));
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct JsonReader<T> {
  static Result<T> read(const json& v) {
    if (!v.is_number()) return fail(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    return v.get<T>();
  }
};

template <class T>
struct JsonReader<std::optional<T>> {
  static Result<std::optional<T>> read(const json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = read_json<T>(v);
    if (!r) return fail(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static Result<std::vector<T>> read(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = read_json<T>(e);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct JsonReader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = read_json<T>(it.value());
      if (!r) return fail(r.error());
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
};

// Reads one record member by member. Build it with the record's name and its
// field names in declaration order (the positional form reads them by index).
class RecordReader {
 public:
  RecordReader(const json& v, std::string_view struct_name, std::vector<std::string_view> fields);

  // The value is an object or an array no longer than the field list; anything
  // else is the type-mismatch error ("invalid length N, expected fewer elements in array").
  Status check() const;

  // A required field: missing gives "missing field `x`".
  template <class T>
  Result<T> required(std::string_view name) const {
    const json* m = member(name);
    if (!m) {
      if constexpr (is_optional<T>::value) return T{};
      else return fail(missing_value_error(name));
    }
    return read_json<T>(*m);
  }

  // A field with a default used when it is missing (null is read as the type says).
  template <class T>
  Result<T> with_default(std::string_view name, T fallback) const {
    const json* m = member(name);
    if (!m) return fallback;
    return read_json<T>(*m);
  }

  const json* member(std::string_view name) const;
  bool positional() const { return value_.is_array(); }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  std::string missing_value_error(std::string_view name) const;

  const json& value_;
  std::string struct_name_;
  std::vector<std::string_view> fields_;
};

}  // namespace tovimar
