#pragma once
// Local files for the page's <video> and <audio>: WebKitGTK plays media only over
// http(s), so the window gets a small file server on the loopback interface. Every
// URL carries a per-run secret, answers byte ranges, and serves only what the
// page may see; a request from any other origin is refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "util/result.hpp"

namespace tovimar {

class App;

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

// What the window's media may come from: the cache folder (thumbnails, previews,
// proxies, narration) and the source folders, never the data folder (state files,
// tokens, the store). The source folders are kept in memory and read again when
// sources.json changes.
std::function<bool(const std::filesystem::path&)> media_scope();

}  // namespace tovimar
