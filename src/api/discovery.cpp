/*
 * Renders the discovery record as JSON text and writes it atomically to disk. One mutex covers
 * both the closed flag and the whole write, so close() waits for a write in progress and later
 * writes fail.
 */
#include "api/discovery.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"

namespace tovimar::api {

namespace {

using json = nlohmann::json;

// Quotes and escapes the text; invalid UTF-8 is replaced instead of throwing.
std::string json_string(std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string api_discovery_text(const ApiDiscovery& d) {
  return fmt::format("{{\n  \"port\": {},\n  \"token\": {},\n  \"pid\": {},\n  \"version\": {},\n  \"headless\": {}\n}}",
                     d.port, json_string(d.token), d.pid, json_string(d.version), d.headless ? "true" : "false");
}

Status DiscoveryFile::write(const std::filesystem::path& dir, const ApiDiscovery& d) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("the application is exiting");
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return write_file_atomic(dir / "api.json", api_discovery_text(d), WriteOptions{.secret = true});
}

void DiscoveryFile::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace tovimar::api
