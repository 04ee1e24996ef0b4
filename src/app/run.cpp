#include "app/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "api/server.hpp"
#include "app/api_services.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/media_server.hpp"
#include "app/open_project.hpp"
#include "app/setup.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "share/server.hpp"
#include "inference/catalog.hpp"
#include "inference/exit_guard.hpp"
#include "platform/base_dirs.hpp"
#include "platform/single_instance.hpp"
#include "shell/headless/headless_shell.hpp"
#include "editing/project_store.hpp"
#include "util/atomic_file.hpp"
#include "index/watch.hpp"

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

namespace {

// The whole-program tests serve small models of their own: TOVIMAR_TEST_CATALOG
// names a catalogue file whose entries replace the built-in ones.
void use_test_catalog(ModelCatalog& catalog) {
  const char* file = std::getenv("TOVIMAR_TEST_CATALOG");
  if (!file || !*file) return;
  auto models = catalog_with_overrides(catalog.models(), file);
  if (!models) {
    log_warn("tovimar_lib::models", "test catalogue ignored: {}", models.error());
    return;
  }
  catalog.replace(std::move(*models));
}

}  // namespace

std::unique_ptr<Core> start_core(Shell& shell, StartOptions options) {
  // Writes that a kill cut short left temporary files. This comes before the servers
  // start: they write their own files there at once (the API's discovery file).
  if (auto data = data_dir()) {
    remove_stale_temp_files(*data);
    if (auto projects = projects_dir()) remove_stale_temp_files(*projects);
  }
  auto core = std::make_unique<Core>();
  core->options = std::move(options);
  core->app = std::make_unique<App>(shell);
  core->app->set_headless(core->options.headless);
  use_test_catalog(core->app->state().catalog);
  if (!is_sandboxed()) {
    App& app = *core->app;
    app.spawn("api_server_task", [&app]() {
      return api::api_server_task(app.executor(), api_services(app), app.state().api_discovery);
    });
    app.spawn("share_startup_task", [&app]() { return app.share_server().startup(); });
  }
  return core;
}

void stop_core(std::unique_ptr<Core> core) {
  if (!core || !core->app) return;
  core->app->state().watch.set_watcher(nullptr);  // closes the watch channel; its task ends
  on_run_event(*core->app, RunEvent::exit);
  core->app.reset();
  log_info("tovimar_lib::applog", "Tovimar quit cleanly");
}

void remove_api_file(App& app) {
  app.state().api_discovery.close();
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

// The handler only writes a byte to a pipe; a thread reads it and asks the shell
// to quit. A signal that arrives before there is a shell stays in the pipe.
int g_quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_quit_pipe[1], &byte, 1);
  errno = saved;
}

// The shell that signals quit, while it exists.
std::mutex g_quit_mutex;
Shell* g_quit_shell = nullptr;

}  // namespace

bool install_quit_signals() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    if (::pipe2(g_quit_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    installed = true;
  });
  return installed;
}

void quit_on_signals(Shell* shell) {
  {
    std::lock_guard l(g_quit_mutex);
    g_quit_shell = shell;
  }
  if (!shell || g_quit_pipe[0] < 0) return;
  // Every signal asks again: a quit that something held up is asked for once more
  // by the next signal.
  static std::once_flag reader;
  std::call_once(reader, [] {
    std::thread([] {
      set_current_thread_name("signals");
      char byte;
      for (;;) {
        ssize_t n = ::read(g_quit_pipe[0], &byte, 1);
        if (n == 1) {
          std::lock_guard l(g_quit_mutex);
          if (g_quit_shell) g_quit_shell->quit();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    }).detach();
  });
}

namespace {

[[noreturn]] void fail_to_start(const std::string& what) {
  std::string message = fmt::format("error while running Tovimar: {}", what);
  log_panic(panic_description(std::make_exception_ptr(std::runtime_error(message))));
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

void run(int argc, char** argv, ShellFactory make_shell) {
  install_abort_guard();
  install_panic_hook();
  mark_main_thread();
  std::vector<std::string> args(argv, argv + argc);
  StartOptions options = parse_command_line(args);
  bool signals = install_quit_signals();

  // A later launch hands its command line to the running process and ends.
  std::atomic<App*> running_app{nullptr};
  std::unique_ptr<SingleInstance> instance;
  if (!is_sandboxed()) {
    bool handed_over = false;
    auto acquired = SingleInstance::acquire(
        args,
        [&running_app](std::vector<std::string> later) {
          if (App* app = running_app.load()) on_second_instance(*app, later);
        },
        handed_over);
    if (handed_over) std::exit(0);
    if (!acquired) {
      // A running instance holds the data folder: never start a second one beside it.
      std::fprintf(stderr, "%s\n", acquired.error().c_str());
      std::exit(1);
    }
    instance = std::move(*acquired);
  }

  if (auto dir = log_dir()) init_logging(*dir);
  permit_exit_guard();

  ShellHooks hooks;
  hooks.invoke = [&running_app](std::string name, json args, std::function<void(Result<json>)> respond) {
    App* app = running_app.load();
    if (!app) return false;
    return dispatch_command(*app, name, std::move(args), std::move(respond));
  };
  // One rule for what the page may read, through its asset scheme and its media server alike.
  hooks.served = std::make_shared<ServedFiles>();
  hooks.on_tray_menu = [&running_app](std::string_view id) {
    if (App* app = running_app.load()) on_tray_menu(*app, id);
  };
  std::unique_ptr<Shell> shell;
  if (make_shell) {
    shell = make_shell(hooks);
    if (!shell) fail_to_start("the window could not be created (no display?)");
  } else {
    shell = std::make_unique<HeadlessShell>();
  }

  std::unique_ptr<Core> core;
  try {
    core = start_core(*shell, options);
  } catch (const std::exception& e) {
    fail_to_start(e.what());
  }
  running_app.store(core->app.get());
  if (auto media = start_media_server(*core->app, media_scope(hooks.served))) {
    shell->set_media_base(media->base());
  } else {
    log_warn("tovimar_lib::media_server", "media files cannot be played in the window: {}", media.error());
    shell->set_media_base("");
  }
  setup_app(*core->app, options);
  if (signals) quit_on_signals(shell.get());
  shell->run_event_loop();

  running_app.store(nullptr);
  instance.reset();
  stop_core(std::move(core));
  quit_on_signals(nullptr);
  shell.reset();
  shutdown_logging();
  std::exit(0);
}

}  // namespace tovimar
