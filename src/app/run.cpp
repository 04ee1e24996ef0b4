#include "app/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "applog/log.hpp"
#include "applog/panic.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tovimar {

StartOptions parse_command_line(const std::vector<std::string>& argv) {
  StartOptions o;
  static constexpr std::string_view eq = "--open-project=";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--open-project") {
      if (i + 1 < argv.size())
        o.open_project = argv[++i];
      else
        o.open_project.reset();
    } else if (a.starts_with(eq) && a.size() > eq.size()) {
      o.open_project = a.substr(eq.size());
    }
  }
  return o;
}

bool is_sandboxed() { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

std::unique_ptr<Core> start_core(Shell& shell, StartOptions options) {
  auto core = std::make_unique<Core>();
  core->options = std::move(options);
  core->app = std::make_unique<App>(shell);
  return core;
}

void stop_core(std::unique_ptr<Core> core) {
  if (!core || !core->app) return;
  on_run_event(*core->app, RunEvent::exit);
  core->app.reset();
}

void remove_api_file(App&) {
  auto dir = data_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / "api.json", ec);
}

void on_run_event(App& app, RunEvent event) {
  switch (event) {
    case RunEvent::exit:
      remove_api_file(app);
      break;
    case RunEvent::reopen:
      if (!app.shell().main_window_visible()) app.shell().focus_main_window();
      break;
  }
}

namespace {

// An abort signal from any thread ends the process at once with status 0.
extern "C" void abort_exit(int) { ::_exit(0); }

void install_abort_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = abort_exit;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGABRT, &sa, nullptr);
  });
}

// SIGTERM and SIGINT quit the shell's event loop. The handler only writes a byte
// to a pipe; a thread reads it and asks the shell to quit. Installed before
// anything else starts, so a signal that arrives early is kept until the shell exists.
int g_quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_quit_pipe[1], &byte, 1);
  errno = saved;
}

bool install_quit_signals() {
  if (::pipe2(g_quit_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return true;
}

void quit_on_signal(Shell& shell) {
  std::thread([&shell] {
    set_current_thread_name("signals");
    char byte;
    for (;;) {
      ssize_t n = ::read(g_quit_pipe[0], &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    shell.quit();
  }).detach();
}

}  // namespace

void run(int argc, char** argv) {
  install_abort_guard();
  install_panic_hook();
  mark_main_thread();
  StartOptions options = parse_command_line(std::vector<std::string>(argv, argv + argc));
  bool signals = install_quit_signals();
  if (auto dir = log_dir()) init_logging(*dir);

  HeadlessShell shell;
  std::unique_ptr<Core> core;
  try {
    core = start_core(shell, std::move(options));
  } catch (const std::exception& e) {
    std::string message = fmt::format("error while running Tovimar: {}", e.what());
    log_panic(panic_description(std::make_exception_ptr(std::runtime_error(message))));
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
  }
  if (signals) quit_on_signal(shell);
  shell.run_event_loop();

  stop_core(std::move(core));
  shutdown_logging();
  std::exit(0);
}

}  // namespace tovimar
