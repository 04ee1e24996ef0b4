#pragma once
// Where models are downloaded from: `TOVIMAR_MODELS_URL` when set, otherwise the primary
// model server, or its mirror for clients in mainland China (decided once per application).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovimar {

// The server this run downloads from, chosen on first use.
class ModelSource {
 public:
  // The base URL of a download (blocks on the first call while the server is
  // chosen; call it from the blocking pool).
  std::string base_url();

 private:
  std::mutex mutex_;
  std::optional<std::string> chosen_;
};

// The primary server unless the trace says the country is unknown or "CN" and the mirror
// answers its probe file (blocking).
std::string choose_model_server(const std::string& primary, const std::string& mirror);

// "{base}/{id}/{name}" with the base's trailing slashes removed.
std::string model_file_url(std::string_view base, std::string_view id, std::string_view name);

// The value of the first "loc=" line of a trace answer, trimmed; empty when there is none.
std::string trace_country(std::string_view trace);

}  // namespace tovimar
