#pragma once
// Local files for the page's <video> and <audio>: WebKitGTK plays media only over
// http(s), so the window gets a small file server on the loopback interface. Every
// URL carries a per-run secret, answers byte ranges, and serves only what the
// page may see; a request from any other origin is refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace tovimar {

class App;
class ServedFiles;

struct MediaServerAddress {
  std::uint16_t port = 0;
  std::string secret;
  // "http://127.0.0.1:{port}/{secret}/": a file's URL is this followed by its
  // percent-encoded absolute path (one segment).
  std::string base() const;
};

// Starts serving on 127.0.0.1 (a port the system picks) as a task of the app. Only
// media files (pictures, video, audio) that `allowed` admits are served.
Result<MediaServerAddress> start_media_server(App& app, std::function<bool(const std::filesystem::path&)> allowed);

// What the window's media may come from: the page's own scope, the one its asset
// scheme keeps too (the cache folder, the source folders and what the user
// granted; never the data folder).
std::function<bool(const std::filesystem::path&)> media_scope(std::shared_ptr<ServedFiles> served);

}  // namespace tovimar
