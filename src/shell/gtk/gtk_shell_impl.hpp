#pragma once
// The GTK window shell's one object, shared by its files: the window and its
// event loop (window.cpp), the page bridge (bridge.cpp), the app and asset
// schemes (schemes.cpp), the status-bar icon (tray.cpp), the dialogs
// (dialogs.cpp) and the test seam (test_seam.cpp). Only the shell's own files include it.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/test_driver.hpp"

namespace tovimar {

namespace fs = std::filesystem;

inline constexpr const char* kShellLogTarget = "tovimar_lib::shell";
inline constexpr const char* kAppScheme = "tovimar";
inline constexpr const char* kAssetScheme = "asset";

// GTK belongs to the thread that initialised it.
bool on_main_thread();
// Always queued as a source of the default context, so it runs inside the GTK
// loop on the GTK thread. (Invoking the context directly would run the call on
// the calling thread whenever no loop owns the context yet, e.g. during start-up.)
void post_to_main(std::function<void()> fn);

class GtkShellImpl final : public GtkShell, public GtkShellTestSeam {
 public:
  using json = nlohmann::json;

  // Window (window.cpp)
  explicit GtkShellImpl(ShellHooks hooks);
  ~GtkShellImpl() override;
  void build();
  void show_main_window() override;
  void set_media_base(std::string base) override;
  void hide_main_window() override;
  void focus_main_window() override;
  bool main_window_visible() override;
  void set_accessory(bool accessory) override;
  void quit() override;
  void run_event_loop() override;
  void set_hide_on_close(bool hide) override;
  void call_main(std::function<void()> fn);
  void end_loop();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  void assign_media_base();

  // Page bridge (bridge.cpp)
  void emit(std::string_view event, const json& payload) override;
  void report_first_answer(const std::string& cmd);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);

  // Schemes (schemes.cpp)
  void allow_path(const fs::path& path) override;
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer);

  // Status-bar icon (tray.cpp)
  bool create_tray(std::string_view status_text) override;
  void set_tray_status(std::string_view text) override;
  bool build_tray(const std::string& status_text);

  // Dialogs (dialogs.cpp)
  std::optional<std::string> pick_folder() override;
  std::optional<std::string> pick_file(const std::vector<DialogFilter>& filters) override;
  std::optional<std::string> save_file(std::string_view suggested, const std::vector<DialogFilter>& filters) override;
  bool ask(std::string_view title, std::string_view message) override;
  void show_message(const std::string& message);
  gint run_dialog(GtkWidget* d);
  std::optional<std::string> run_chooser(GtkFileChooserAction action, const std::vector<DialogFilter>& filters, const std::string& suggested);
  void dialog_command(const std::string& which, const json& args, std::function<void(Result<json>)> respond);

  // Test seam (test_seam.cpp)
  Status snapshot_png(const fs::path& out) override;
  Result<std::string> evaluate_script(const std::string& script) override;
  std::optional<SaveStart> last_save_dialog() override;
  void answer_next_dialog(std::string path) override;
  void close_main_window() override;
  std::vector<std::string> dismiss_dialogs() override;
  void start_driver();
  bool page_loaded() override;

  GtkShellTestSeam& test_seam() override { return *this; }

 private:
  // Waits for an answer from the main thread; false once the loop has ended
  // (a call queued behind the quit never runs).
  template <class Future>
  bool wait_unless_exiting(Future& fut) {
    if (on_main_thread()) return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (exiting_) return false;
    return true;
  }

  ShellHooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::string media_base_script_;  // main thread
  bool first_answer_reported_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  GtkWidget* status_item_ = nullptr;
  std::atomic<bool> hide_on_close_{false};
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> exiting_{false};
  // Modal dialogs and file choosers running right now (main thread only).
  std::vector<GtkWidget*> open_dialogs_;
  std::vector<GtkNativeDialog*> open_choosers_;
  std::atomic<bool> loaded_{false};
  std::mutex dialog_mutex_;
  std::optional<std::string> dialog_answer_;  // the test driver's answer to the next dialog
  std::optional<SaveStart> last_save_;          // where the last save dialog started (tests)
  std::unique_ptr<TestDriver> driver_;
};

// The shell the process-wide schemes serve.
extern std::atomic<GtkShellImpl*> g_current_shell;

}  // namespace tovimar
