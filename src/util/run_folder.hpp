#pragma once
// A work folder of one run: `<parent>/<pid>-<counter>`, so runs at the same time
// (in this process or another) never share one. It is removed with everything in
// it when the RunFolder goes, however the run ends.
#include <filesystem>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

class RunFolder {
 public:
  // Creates a fresh folder under `parent` (made with its missing parents); fails with
  // the system's description of the error.
  static Result<RunFolder> create(const fs::path& parent);

  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&& other) noexcept;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  const fs::path& path() const { return path_; }

 private:
  explicit RunFolder(fs::path path) : path_(std::move(path)) {}
  void remove();
  fs::path path_;
};

}  // namespace tovimar
