#pragma once
// Failures that callers tell apart: each has a code beside its exact text.
// Errors travel as text (Result<T>), so a caller that receives one from further
// away reads its code back with error_code_of, the one place that looks at the
// words.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovimar {

enum class ErrorCode {
  not_indexed,       // the library table does not exist yet
  reindex_required,  // the stored vectors do not fit the current embedding model
};

// The exact text answered for the failure.
std::string_view error_text(ErrorCode code);

// The failure as an error value.
inline std::unexpected<std::string> fail(ErrorCode code) { return fail(std::string(error_text(code))); }

// The code of a failure text, also inside a longer message: one containing
// "尚未建立索引" is not_indexed (whatever else it holds), else one containing
// "重建索引" is reindex_required; any other text has none.
std::optional<ErrorCode> error_code_of(std::string_view text);

}  // namespace tovimar
