#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tovimar {

// What the command line asks for.
struct StartOptions {
  bool headless = false;
  std::optional<std::string> open_project;
};

// Reads the arguments after the program's own path (argv[0] is skipped).
StartOptions parse_command_line(const std::vector<std::string>& argv);

// True when APP_SANDBOX_CONTAINER_ID is present (any value, empty included).
bool is_sandboxed();

// The application: prepares the process, builds the shell and runs its event loop. Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tovimar
