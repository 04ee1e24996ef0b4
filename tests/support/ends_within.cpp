/*
 * Runs the work in a forked child and polls for its exit every 10 ms, so that work which blocks
 * can be killed.
 */
#include "support/ends_within.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tovimar::test {

bool ends_within(const std::function<bool()>& work, std::chrono::milliseconds limit) {
  pid_t pid = ::fork();
  // _exit skips the atexit handlers and stdio buffers the child inherited from the test program.
  if (pid == 0) ::_exit(work() ? 0 : 1);
  if (pid < 0) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    // A child ended by a signal counts as false, like one that answered false.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

}  // namespace tovimar::test
