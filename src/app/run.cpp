#include "app/run.hpp"

#include <csignal>
#include <cstdlib>

#include "app/app.hpp"
#include "applog/log.hpp"
#include "models/exit_guard.hpp"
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
      if (i + 1 < argv.size()) o.open_project = argv[++i];
      else o.open_project.reset();
    } else if (a.starts_with(eq) && a.size() > eq.size()) {
      o.open_project = a.substr(eq.size());
    }
  }
  return o;
}

bool is_sandboxed() { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

void run(int argc, char** argv) {
  mark_main_thread();
  std::vector<std::string> args(argv, argv + argc);
  StartOptions options = parse_command_line(args);
  if (auto dir = log_dir()) init_logging(*dir);
  permit_exit_guard();
  HeadlessShell shell;
  App app(shell);
  (void)options;
  shell.run_event_loop();
  std::exit(0);
}

}  // namespace tovimar
