#pragma once
// A recursive file-system watcher over inotify. Each watched root folder is
// followed to any depth; folders that appear later are followed as they appear
// (and the files already inside them reported). Reads are not watched. When the
// kernel's queue overflows, events were lost: a `rescan` event names every
// watched root instead.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

enum class WatchEventKind { create, modify, remove, rename, metadata, rescan };

struct WatchEvent {
  WatchEventKind kind;
  std::vector<fs::path> paths;
};

using WatchResult = std::expected<WatchEvent, std::string>;
// Called on the watcher's own thread, one result at a time.
using WatchHandler = std::function<void(WatchResult)>;

class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>> create(WatchHandler handler);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Follows `root` (a folder; a symbolic link to one is followed) and everything below it.
  Status watch(const fs::path& root);
  // Stops following `root`; folders another root still covers stay watched.
  Status unwatch(const fs::path& root);

  struct Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovimar
