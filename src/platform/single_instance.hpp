#pragma once
// One running process per user: the first launch listens on a Unix socket in
// $XDG_RUNTIME_DIR; a later launch hands its arguments over and ends.
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace tovimar {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> argv)>;

  // Either becomes the first instance (and calls `handler` for every later
  // launch, on a thread of its own) or hands `argv` to the running one.
  static std::unique_ptr<SingleInstance> acquire(const std::vector<std::string>& argv, Handler handler,
                                                 bool& handed_over);
  ~SingleInstance();

  // The socket's path for this user.
  static std::string socket_path();

 private:
  SingleInstance() = default;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace tovimar
