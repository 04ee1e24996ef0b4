#pragma once
// Every JSON state file is written through here: a temporary file in the same
// folder, flushed and synced, then renamed over the old one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct WriteOptions {
  bool secret = false;  // mode 0600 (the file holds a token, code or key)
};

// Replaces `path` with `bytes`; on failure the old file is left as it was and
// the operating system's error text is answered.
Status write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions options = {});

// The same for a file too large to hold in memory at once: `produce` hands its
// bytes to the sink piece by piece; its failure (or the sink's) leaves the old file.
using ByteSink = std::function<Status(std::string_view)>;
Status write_file_atomic(const fs::path& path, const std::function<Status(const ByteSink&)>& produce,
                         WriteOptions options = {});

// Reads a whole file; nullopt when it does not exist; an error text when it cannot be read.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

// Reads a whole file; a missing file is an error like any other (the operating system's text).
Result<std::string> read_whole_file(const fs::path& path);

// Moves a file that failed to parse aside as "<name>.corrupt-<YYYYMMDD-HHMMSS>" (with a
// counter when that name is taken) and logs a warning under `target`. Answers the new path.
std::optional<fs::path> move_aside_corrupt(const fs::path& path, std::string_view target, std::string_view reason);

}  // namespace tovimar
