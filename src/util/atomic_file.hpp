#pragma once
// Every JSON state file is written through here: a temporary file in the same
// folder, flushed and synced, then renamed over the old one.
#include <cstdint>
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

struct ReadOptions {
  // Whether a symbolic link at the path is followed. A file someone else could
  // have placed in the program's own folders (state files, projects, caches) is
  // read without following one.
  bool follow_links = true;
  // Larger files are refused without being read.
  std::uint64_t max_bytes = UINT64_MAX;
};

// How a plain-file read ended.
enum class PlainRead {
  done,
  missing,    // nothing at the path (or a folder on the way is missing)
  not_plain,  // a folder, a link that is not followed, a FIFO, a device, ...
  too_large,  // larger than `max_bytes`
  failed,     // the operating system's error (`error`)
};

struct PlainFile {
  PlainRead outcome = PlainRead::done;
  std::string text;
  int error = 0;            // errno for `failed`
  std::uint64_t size = 0;   // for `too_large`
  std::uint64_t dev = 0, ino = 0;  // the file that was read
  unsigned mode = 0;        // st_mode of what stands at the path, for `not_plain`
};

// Reads a whole regular file. Opened non-blocking, so a FIFO or a device in a
// file's place never stalls the reader; anything but a regular file is refused.
PlainFile read_plain_file(const fs::path& path, const ReadOptions& options = {});

// Reads a whole regular file; nullopt when it does not exist; an error text when
// it cannot be read or is no regular file.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, const ReadOptions& options = {});

// Reads a whole file; a missing file is an error like any other (the operating system's text).
Result<std::string> read_whole_file(const fs::path& path, const ReadOptions& options = {});

// Removes the temporary files that writes cut short (a kill, a power cut) left
// in `folder` (".<name>.tmp-XXXXXX", plain files only). Called at start, before
// anything writes there.
void remove_stale_temp_files(const fs::path& folder);

// Moves a file that failed to parse aside as "<name>.corrupt-<YYYYMMDD-HHMMSS>" (with a
// counter when that name is taken) and logs a warning under `target`. Answers the new path.
std::optional<fs::path> move_aside_corrupt(const fs::path& path, std::string_view target, std::string_view reason);

// An errno value as logged and answered: "<strerror text> (os error <n>)".
std::string os_error(int err);

}  // namespace tovimar
