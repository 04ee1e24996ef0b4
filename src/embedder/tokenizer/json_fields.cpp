/*
 * Small readers for the JSON objects that describe tokenizer stages. Required fields come back as
 * a Result whose error names the stage, while type_of and bool_member fall back to a default.
 */
#include "embedder/tokenizer/json_fields.hpp"

#include <fmt/format.h>

namespace tovimar::tokenizer_fields {

using json = nlohmann::json;

std::string type_of(const json& v) {
  if (v.is_object())
    if (auto it = v.find("type"); it != v.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// A missing field and one of another type give the same error; nothing is converted.
Result<std::string> string_member(const json& v, std::string_view key, std::string_view what) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string())
    return fail(fmt::format("{}: missing or invalid field `{}`", what, key));
  return it->get<std::string>();
}

// A value that is not a boolean, such as 1 or "true", yields the fallback just as a missing one
// does.
bool bool_member(const json& v, std::string_view key, bool fallback) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

Result<UnicodeRegex> pattern_of(const json& v, std::string_view what) {
  auto it = v.find("pattern");
  if (it == v.end() || !it->is_object()) return fail(fmt::format("{}: missing field `pattern`", what));
  // String is tried first and so wins when both forms are present.
  if (auto s = it->find("String"); s != it->end() && s->is_string()) return UnicodeRegex::literal(s->get<std::string>());
  if (auto r = it->find("Regex"); r != it->end() && r->is_string()) return UnicodeRegex::compile(r->get<std::string>());
  return fail(fmt::format("{}: `pattern` must hold `String` or `Regex`", what));
}

}  // namespace tovimar::tokenizer_fields
