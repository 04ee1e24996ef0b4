#pragma once
// The desktop window on Linux: a GTK window holding a WebKitGTK web view that
// shows the embedded interface, the page bridge (commands in, events out), the
// asset scheme for local files, native dialogs and the status-bar icon.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tovimar {

// Where a save dialog opens: a bare file name in the exports folder (a "Tovimar"
// folder in the Videos folder, made when missing), a path in its own folder.
struct SaveStart {
  std::filesystem::path folder;
  std::string name;
};
SaveStart save_start(const std::string& suggested);

// What the window tests and the whole-program test driver reach in the window;
// the program itself never calls these.
class GtkShellTestSeam {
 public:
  virtual ~GtkShellTestSeam() = default;

  // Writes a PNG of the web view's current content.
  virtual Status snapshot_png(const std::filesystem::path& out) = 0;
  // Runs a script in the page and answers its result as JSON text.
  virtual Result<std::string> evaluate_script(const std::string& script) = 0;
  // The next file or folder dialog answers `path` without opening.
  virtual void answer_next_dialog(std::string path) = 0;
  // Where the last save dialog opened or would have opened.
  virtual std::optional<SaveStart> last_save_dialog() = 0;
  // Answers every open message dialog with OK; their texts, in order.
  virtual std::vector<std::string> dismiss_dialogs() = 0;
  // Closes the main window as its close button does.
  virtual void close_main_window() = 0;
  // Whether the page has finished loading once.
  virtual bool page_loaded() = 0;
};

class GtkShell : public Shell {
 public:
  // Initialises GTK (on the main thread) and creates the hidden main window.
  static std::unique_ptr<GtkShell> create(ShellHooks hooks);
  ~GtkShell() override;

  virtual GtkShellTestSeam& test_seam() = 0;
};

}  // namespace tovimar
