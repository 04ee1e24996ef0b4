/*
 * Brings a newly built App to its working state and handles the tray menu. setup_app settles the
 * window or tray first, then opens a requested project, logs the machine's details, creates the
 * cache folders, starts the source watch and last registers and starts the analysis passes. A
 * missing tray, cache folder or watcher does not stop the start-up.
 */
#include "app/setup.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "api/tray_status.hpp"
#include "app/api_services.hpp"
#include "app/app.hpp"
#include "app/pass_services.hpp"
#include "app/open_project.hpp"
#include "log/log.hpp"
#include "build_config.hpp"
#include "analysis/passes.hpp"
#include "analysis/textvec/textvec.hpp"
#include "library/sources.hpp"
#include "platform/base_dirs.hpp"
#include "platform/cpu_model.hpp"
#include "library/settings.hpp"
#include "editing/project_store.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "index/watch.hpp"

namespace tovimar {

namespace {

constexpr const char* kShellTarget = "tovimar_lib::api::shell";
constexpr const char* kLogTarget = "tovimar_lib::applog";

std::string os_long_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("PRETTY_NAME=")) {
      std::string v = line.substr(12);
      // Strips one pair of surrounding quotes, so "Debian" in quotes becomes Debian; the size test
      // keeps a lone quote character from counting as a pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : std::string("Linux");
}

std::string arch() {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("x86_64");
}

}  // namespace

std::string startup_line() {
  struct sysinfo si{};
  // totalram counts units of mem_unit bytes: 4194304 units of 4096 bytes give 16.0. If sysinfo
  // fails, the line shows 0.0.
  double ram_gb = ::sysinfo(&si) == 0 ? double(si.totalram) * si.mem_unit / double(1ull << 30) : 0.0;
  return fmt::format("Tovimar {} starting: os={} {} ({}), cpu={} x{}, ram={:.1f} GB, model={}, mas={}", build::version,
                     "linux", os_long_version(), arch(), cpu_model_name(), std::thread::hardware_concurrency(), ram_gb,
                     load_settings().model_id, is_sandboxed());
}

void setup_app(App& app, const StartOptions& options) {
  Shell& shell = app.shell();
  // Headless mode hides the window on close instead of ending the program, and leaves the tray
  // icon as the way back to it.
  if (options.headless) {
    shell.set_accessory(true);
    shell.set_hide_on_close(true);
    if (shell.create_tray("Tovimar: Idle")) app.tray_status().hold(shell);
    else log_error(kShellTarget, "tray install failed: {}", "the status icon could not be created");
  } else {
    focus_main_window(app);
  }
  // This also shows the window in headless mode, since open_project calls focus_main_window, which
  // turns the accessory state off again.
  if (options.open_project) open_project(app, *options.open_project);

  // Building the line reads system files and the settings, so the level is checked first.
  if (log_enabled(kLogTarget, LogLevel::info)) log_info(kLogTarget, "{}", startup_line());

  if (auto cache = cache_dir()) {
    std::error_code ec;
    // Errors land in `ec` and are ignored; folders that already exist are not an error.
    fs::create_directories(*cache / "thumbs", ec);
    fs::create_directories(*cache / "frames", ec);
  }

  if (auto watching = start_watching(app.state().watch, app.executor(), app.event_sink()); !watching)
    log_warn("tovimar_lib::watch", "file watcher unavailable: {}", watching.error());

  // Registration comes before the starts below, so the scheduler knows each pass by the time it is
  // asked to run it.
  register_analysis_passes(app);
  PassScheduler& passes = app.passes();
  passes.start(AnalysisPass::speech);
  passes.start(AnalysisPass::captions);
  start_ocr_pass_or_fetch(app);
  passes.start(AnalysisPass::faces);
  passes.start(AnalysisPass::places);
  passes.start(AnalysisPass::text_vectors);
}

// An id other than these three is ignored.
void on_tray_menu(App& app, std::string_view id) {
  if (id == "open") focus_main_window(app);
  else if (id == "add") tray_add_folder(app);
  else if (id == "quit") app.shell().quit();
}

}  // namespace tovimar
