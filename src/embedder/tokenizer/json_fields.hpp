#pragma once
// Reading the fields of a tokenizer.json stage description.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "embedder/unicode_text.hpp"
#include "util/result.hpp"

namespace tovimar::tokenizer_fields {

// The stage's "type", or "" when it has none.
std::string type_of(const nlohmann::json& v);
// A string field that must be there; `what` names the stage in the error.
Result<std::string> string_member(const nlohmann::json& v, std::string_view key, std::string_view what);
bool bool_member(const nlohmann::json& v, std::string_view key, bool fallback);
// A pattern given as {"String": text} (matched literally) or {"Regex": expression}.
Result<UnicodeRegex> pattern_of(const nlohmann::json& v, std::string_view what);

}  // namespace tovimar::tokenizer_fields
