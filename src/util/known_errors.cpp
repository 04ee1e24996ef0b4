/*
 * Maps each known failure to its name and text through one table, and an error's code string back
 * to the failure.
 */
#include "util/known_errors.hpp"

namespace tovimar {

namespace {

struct KnownError {
  ErrorCode code;
  std::string_view name;
  std::string_view text;
};

constexpr KnownError known_errors[] = {
    {ErrorCode::not_indexed, "not_indexed", "尚未建立索引"},
    {ErrorCode::reindex_required, "reindex_required", "模型已切换，请重建索引"},
};

const KnownError& known(ErrorCode code) {
  for (const auto& k : known_errors)
    if (k.code == code) return k;
  return known_errors[0];  // every enumerator has a row
}

}  // namespace

std::string_view error_text(ErrorCode code) { return known(code).text; }

std::string_view error_code_name(ErrorCode code) { return known(code).name; }

// Compares the code string alone, so the wording of the error does not matter; an unknown code
// gives nothing.
std::optional<ErrorCode> error_code_of(const Error& error) {
  for (const auto& k : known_errors)
    if (error.code == k.name) return k.code;
  return std::nullopt;
}

}  // namespace tovimar
