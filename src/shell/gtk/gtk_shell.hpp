#pragma once
// The desktop window on Linux: a GTK window holding a WebKitGTK web view that
// shows the embedded interface, the page bridge (commands in, events out), the
// asset scheme for local files, native dialogs and the status-bar icon.
#include <filesystem>
#include <functional>
#include <memory>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tovimar {

struct GtkShellHooks {
  // A command from the page. Answer exactly once through `respond`; return false
  // for an unknown name (the shell then answers "Command {} not found").
  std::function<bool(std::string name, nlohmann::json args, std::function<void(Result<nlohmann::json>)> respond)>
      invoke;
  // Whether a (canonical) file may be served to the page through the asset scheme.
  std::function<bool(const std::filesystem::path&)> asset_allowed;
  // A status-bar menu item was chosen ("open", "add", "quit").
  std::function<void(std::string_view id)> on_tray_menu;
  // The application was activated again while running (e.g. from the launcher).
  std::function<void()> on_reopen;
  // The event loop is ending (window closed in window mode, quit requested).
  std::function<void()> on_exit;
};

class GtkShell : public Shell {
 public:
  // Initialises GTK (on the main thread) and creates the hidden main window.
  static std::unique_ptr<GtkShell> create(GtkShellHooks hooks);
  ~GtkShell() override;

  // Menu-bar mode: closing the window hides it instead of ending the application.
  virtual void set_hide_on_close(bool hide) = 0;
  // A file or folder the user picked in a dialog may be served to the page.
  virtual void allow_path(const std::filesystem::path& path) = 0;
  // Writes a PNG of the web view's current content (tests).
  virtual Status snapshot_png(const std::filesystem::path& out) = 0;
  // Runs a script in the page and answers its result as JSON text (tests).
  virtual Result<std::string> evaluate_script(const std::string& script) = 0;
  // Whether the page has finished loading once.
  virtual bool page_loaded() = 0;
};

// "Command {} not found" for the page when no command of that name exists.
std::string unknown_command_text(std::string_view name);

}  // namespace tovimar
