/*
 * Names a run's folder from the process id and a process-wide counter, and ties its deletion to
 * the object holding the path; an empty path means nothing is owned.
 */
#include "util/run_folder.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace tovimar {

namespace {

std::atomic<std::uint64_t> g_run_counter{0};

}  // namespace

Result<RunFolder> RunFolder::create(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  for (;;) {
    fs::path path = parent / (std::to_string(::getpid()) + "-" + std::to_string(g_run_counter.fetch_add(1)));
    // A folder left by an earlier process of the same id is never reused.
    if (fs::create_directory(path, ec)) return RunFolder(std::move(path));
    if (ec) return fail(ec.message());
  }
}

RunFolder::RunFolder(RunFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted before its path is overwritten.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

RunFolder::~RunFolder() { remove(); }

void RunFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tovimar
