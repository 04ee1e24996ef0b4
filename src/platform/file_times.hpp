#pragma once
// When a file was made: its birth time where the file system records one
// (statx), else its modification time.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tovimar {

struct FileTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z (negative before)
  std::uint32_t nanoseconds = 0;
};

// The birth time, or the modification time when the file system gives no valid
// birth time; links are followed. Nothing when the file cannot be looked up.
std::optional<FileTime> file_creation_time(const std::filesystem::path& path);

}  // namespace tovimar
