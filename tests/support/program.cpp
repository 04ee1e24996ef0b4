/*
 * Runs the application as a real child process and lets a test observe it from outside. A test
 * spawns it, passes the pid to the wait, which reaps the child, and can then read the log from the
 * folder the test environment set up.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "platform/base_dirs.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace tovimar::test {

namespace fs = std::filesystem;

std::string program_path() {
  // Two levels up from the running test: build/tests/some_test leads to build/Tovimar.
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Tovimar").string();
}

pid_t spawn_program(std::vector<std::string> args, const std::string& stderr_file) {
  // The pointers refer into `args`, which must stay unchanged until the spawn. The first argument
  // is also the program's path.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The blocking wait after the kill leaves no zombie behind.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::string log_text() {
  auto dir = log_dir();
  if (!dir || !fs::exists(*dir / "Tovimar.log")) return {};
  return read_text(*dir / "Tovimar.log");
}

}  // namespace tovimar::test
