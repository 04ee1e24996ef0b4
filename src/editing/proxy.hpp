#pragma once
// Playback proxies: a copy of a source the web view cannot play, converted by
// ffmpeg to an MP4 of 720 lines (H.264 and AAC) in the cache folder's
// `previews`, reused while it stays readable. A proxy is named by the key of
// the source's version (path, modification second and size), so a source that
// changes gets a new proxy.
//
// At most one conversion runs per source path text: a newer request for the
// same path replaces a running one, and `cancel` stops it. Both take effect
// even while ffmpeg is still starting: the conversion is registered before its
// child starts, and the child is killed the moment it attaches to a cancelled
// registration.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/process.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// Receives each `preview-progress` payload: {"path": source text, "pct": 0..100 or null}.
using ProxyProgress = std::function<void(const nlohmann::json& payload)>;

// The percentage shown for an "out_time_us=" value, 0..99; nothing for another line
// or a value that does not parse.
std::optional<unsigned> proxy_progress_pct(std::string_view line, double duration);

// The arguments of the conversion ffmpeg run (without the program).
std::vector<std::string> proxy_ffmpeg_args(const fs::path& source, const fs::path& work_file);

class ProxyConversions {
 public:
  // Converts `source` (the path text exactly as received) into a proxy below
  // `cache_dir` and answers the proxy's absolute path. Blocks until ffmpeg ends.
  // Errors: "File not found", "Failed to start ffmpeg: {}", "cancelled",
  // "Couldn't convert this video for playback", or a file-system text.
  Result<fs::path> convert(const std::string& source, const Result<fs::path>& cache_dir,
                           const ProxyProgress& progress);

  // Stops the conversion running for `source`, if any.
  void cancel(const std::string& source);

  // Whether a conversion of `source` is registered (tests).
  bool running(const std::string& source) const;

 private:
  struct Entry {
    std::uint64_t number;
    std::shared_ptr<CancelToken> token;
  };
  // Removes the entry of `source` when it is still conversion `number`'s; false
  // when it was cancelled or replaced meanwhile.
  bool release(const std::string& source, std::uint64_t number);

  std::atomic<std::uint64_t> next_number_{1};
  mutable std::mutex mutex_;
  std::map<std::string, Entry> running_;
};

}  // namespace tovimar
