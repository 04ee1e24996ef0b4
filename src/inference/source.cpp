/*
 * Decides which server model files come from and builds their URLs. ModelSource returns the
 * environment override or else a stored choice, which choose_model_server makes by reading the
 * country from the primary's trace and, where needed, probing the mirror.
 */
#include "inference/source.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "models_config.hpp"

namespace tovimar {

namespace {

constexpr std::string_view source_log_target = "tovimar_lib::models::source";

std::string_view trim_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A bounded GET that collects the body whatever the status.
struct Probe {
  HttpGetAnswer answer;
  std::string body;
};
Result<Probe> probe(const std::string& url) {
  Probe p;
  HttpGetOptions o;
  o.total_timeout = std::chrono::seconds(5);
  auto answer = http_get(url, o, [&](long, std::string_view chunk) {
    p.body.append(chunk);
    // Answers false once 1 MiB (1 << 20 bytes) has been collected, which marks the body as large
    // enough.
    return p.body.size() < (1u << 20);  // a trace or probe answer is tiny
  });
  if (!answer) return fail(answer.error());
  p.answer = *answer;
  return p;
}

}  // namespace

std::string trace_country(std::string_view trace) {
  while (!trace.empty()) {
    auto nl = trace.find('\n');
    std::string_view line = trace.substr(0, nl);
    // From "ip=x\nloc=CN \nts=1" this returns "CN"; a "loc=" later in a line does not match.
    if (line.starts_with("loc=")) return std::string(trim_space(line.substr(4)));
    if (nl == std::string_view::npos) break;
    trace.remove_prefix(nl + 1);
  }
  return {};
}

std::string model_file_url(std::string_view base, std::string_view id, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A base of "host/models//" with id "a" and name "b.onnx" gives "host/models/a/b.onnx".
  return fmt::format("{}/{}/{}", base, id, name);
}

std::string choose_model_server(const std::string& primary, const std::string& mirror) {
  std::string country;
  // The trace's status is not looked at: a failed request and an answer without "loc=" both leave
  // the country empty.
  if (auto trace = probe(primary + "/cdn-cgi/trace")) country = trace_country(trace->body);
  std::string chosen = primary;
  // An unknown country also tries the mirror, since the primary itself may be out of reach. Unless
  // the mirror answers 2xx, the primary stays chosen.
  if (country.empty() || country == "CN") {
    auto p = probe(fmt::format("{}/{}", mirror, "mobileclip-s2/config.json"));
    if (!p) {
      log_warn(source_log_target, "models: {} unreachable: {}", mirror, p.error());
    } else if (p->answer.status >= 200 && p->answer.status <= 299) {
      chosen = mirror;
    } else {
      log_warn(source_log_target, "models: {} answered {} for the probe file", mirror, p->answer.status_text());
    }
  }
  log_info(source_log_target, "models: downloading from {}", chosen);
  return chosen;
}

std::string ModelSource::base_url() {
  // Read on each call and never stored, so it takes precedence even after a server has been
  // chosen.
  if (const char* v = std::getenv("TOVIMAR_MODELS_URL")) return v;
  // Later callers wait here while the first one decides.
  std::lock_guard l(mutex_);
  if (!chosen_) chosen_ = choose_model_server(build::models_primary_url, build::models_mirror_url);
  return *chosen_;
}

}  // namespace tovimar
