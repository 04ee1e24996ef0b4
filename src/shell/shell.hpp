#pragma once
// The seam between the application core and its window. The GTK shell and the
// headless shell (tests, servers) implement it. Every member may be called from
// any thread; presentation-only failures are swallowed by the implementation.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "library/served_files.hpp"
#include "util/result.hpp"

namespace tovimar {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The answer to a command name that nothing handles: "Command {} not found".
inline std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// What the page receives for a failed command: the JSON text of {code, message}.
inline std::string command_error_text(const Error& error) {
  const nlohmann::json body{{"code", error.code}, {"message", error.message()}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a window shell needs of the application.
struct ShellHooks {
  // A command from the page. Answer exactly once through `respond` (a JSON value, or an
  // error); return false for an unknown name (the shell answers "Command {} not found").
  std::function<bool(std::string name, nlohmann::json args, std::function<void(Result<nlohmann::json>)> respond)>
      invoke;
  // What the page may read; shared with the window's media server. A shell
  // given none keeps its own.
  std::shared_ptr<ServedFiles> served;
  // A status-bar menu item was chosen ("open", "add", "quit").
  std::function<void(std::string_view id)> on_tray_menu;
  // The event loop is ending.
  std::function<void()> on_exit;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event with its JSON payload to the page.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // A file or folder (and everything below it) the page may load from now on;
  // a shell without a page ignores it.
  virtual void allow_path(const std::filesystem::path& path) {}

  // Main window.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Shows, unminimises and focuses the main window.
  virtual void focus_main_window() = 0;
  virtual bool main_window_visible() = 0;

  // Accessory: no task-bar entry, the window hides on close (menu-bar mode).
  virtual void set_accessory(bool accessory) = 0;

  // Where the page loads media files from ("" when there is no media server). The
  // page does not wait for it: it may load before the media server is up, and it is
  // handed the address when it comes.
  virtual void set_media_base(std::string base) = 0;

  // Menu-bar mode: closing the window hides it instead of ending the application.
  virtual void set_hide_on_close(bool hide) = 0;

  // Status-bar icon: create it with its first status line; false when it cannot be made.
  virtual bool create_tray(std::string_view status_text) = 0;
  virtual void set_tray_status(std::string_view text) = 0;

  // Native dialogs (block the calling thread until answered).
  virtual std::optional<std::string> pick_folder() = 0;
  virtual std::optional<std::string> pick_file(const std::vector<DialogFilter>& filters) = 0;
  virtual std::optional<std::string> save_file(std::string_view suggested_name,
                                               const std::vector<DialogFilter>& filters) = 0;
  virtual bool ask(std::string_view title, std::string_view message) = 0;

  // Ends the event loop; run_event_loop then returns.
  virtual void quit() = 0;
  // Owns the calling (main) thread until quit.
  virtual void run_event_loop() = 0;
};

}  // namespace tovimar
