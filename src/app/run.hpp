#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovimar {

class App;
class Shell;
struct ShellHooks;

// What the command line asks for.
struct StartOptions {
  bool headless = false;
  std::optional<std::string> open_project;
};

// Reads the arguments after the program's own path (argv[0] is skipped).
StartOptions parse_command_line(const std::vector<std::string>& argv);

// True when APP_SANDBOX_CONTAINER_ID is present (any value, empty included); read on every call.
bool is_sandboxed();

// The application core running over a shell: the App with its state and runtime,
// answering commands through the dispatcher.
struct Core {
  StartOptions options;
  std::unique_ptr<App> app;
};

// Builds the application over the given shell (which must outlive it).
std::unique_ptr<Core> start_core(Shell& shell, StartOptions options);
// The exit path: the exit run event, then the runtime stops and the App is gone.
void stop_core(std::unique_ptr<Core> core);

// What the shell's event loop reports to the application.
enum class RunEvent {
  exit,    // the event loop is ending
  reopen,  // the user activated the application again
};
void on_run_event(App& app, RunEvent event);

// Deletes the local API's discovery file `api.json` in the data folder; failures are ignored.
void remove_api_file(App& app);

// SIGTERM and SIGINT quit the event loop: installs their handlers (once per process).
// A signal that comes before a shell is named waits for it.
bool install_quit_signals();
// Names the shell that every later SIGTERM or SIGINT asks to quit (each signal asks
// again); nullptr before the shell goes away.
void quit_on_signals(Shell* shell);

// Builds the window shell over the application's hooks; nothing when it cannot.
using ShellFactory = std::function<std::unique_ptr<Shell>(ShellHooks)>;

// The application: prepares the process, builds the shell (the headless one without
// a factory) and runs its event loop until the shell quits (SIGTERM and SIGINT quit
// it). Never returns.
[[noreturn]] void run(int argc, char** argv, ShellFactory make_shell = {});

}  // namespace tovimar
