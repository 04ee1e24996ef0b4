#pragma once
// The local API's error: answered as a JSON object with `error` (the message),
// `code` and, only when set, `job_id`, under its HTTP status.
#include <optional>
#include <string>

namespace tovimar {

struct ApiError {
  std::string message;
  std::optional<std::string> job_id;
  std::string code;
  int status = 500;
};

}  // namespace tovimar
