#pragma once
// The source folders as canonical paths, kept in memory for callers on a hot path.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace tovimar {

// sources.json is read again only when it changed (another file, size or
// modification time), so each call costs one stat.
class SourceRootsCache {
 public:
  std::vector<std::filesystem::path> roots();

 private:
  struct Stamp {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::mutex mutex_;
  std::optional<Stamp> stamp_;
  std::vector<std::filesystem::path> roots_;
};

}  // namespace tovimar
