#pragma once
// api.json: how other programs of the user find the local API (its port and
// the run's bearer token), written when the server listens and removed on the
// way out.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "util/result.hpp"

namespace tovimar::api {

// The content of api.json, in this member order.
struct ApiDiscovery {
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
  std::string version;
  bool headless = false;
};

// Pretty-printed: one member a line, two spaces in, no line break after the brace.
std::string api_discovery_text(const ApiDiscovery& d);

// The application's api.json. The exit path closes it before removing the
// file, so that no late server start writes it again.
class DiscoveryFile {
 public:
  // Writes api.json (mode 0600) into the folder, replacing an older one;
  // fails once closed.
  Status write(const std::filesystem::path& dir, const ApiDiscovery& d);
  void close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace tovimar::api
