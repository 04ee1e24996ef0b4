#pragma once
// One running process per user. The first launch holds a lock file (flock, for
// the whole life of the process) and listens on a Unix socket beside it in
// $XDG_RUNTIME_DIR; a later launch finds the lock taken, hands its arguments to
// the running process over the socket and ends. Only the lock says whether an
// instance is alive: a busy or slow listener never lets a second one start.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> argv)>;

  // Becomes the first instance (and then calls `handler` for every later launch,
  // on a thread of its own), or hands `argv` to the running one (`handed_over`,
  // no instance answered). Nothing and no hand-over: there is no usable runtime
  // folder, and the process runs without the guard. An error: an instance is
  // running but could not be reached; this launch must end without starting.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::vector<std::string>& argv, Handler handler,
                                                         bool& handed_over);
  ~SingleInstance();

  // The socket's and the lock file's paths for this user ("" without a usable folder).
  static std::string socket_path();
  static std::string lock_path();

 private:
  SingleInstance() = default;
  int fd_ = -1;
  int lock_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace tovimar
