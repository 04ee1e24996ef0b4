#pragma once
// Failures that callers tell apart: each has a code beside its exact text, and
// the error value carries both, so a caller reads the code, never the words.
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

// The code as the error carries it ("not_indexed", "reindex_required").
std::string_view error_code_name(ErrorCode code);

// The failure as an error value: its code and its text.
inline std::unexpected<Error> fail(ErrorCode code) {
  return fail(std::string(error_code_name(code)), std::string(error_text(code)));
}

// The known failure an error carries, if any.
std::optional<ErrorCode> error_code_of(const Error& error);

}  // namespace tovimar
