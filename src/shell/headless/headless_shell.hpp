/*
 * Declares a shell whose whole state is in memory, with two sides to its interface. The overrides
 * are what the core calls, and the remaining methods let a test read back what those calls left
 * behind or prepare a folder answer. Events are kept as name and payload pairs in the order they
 * were emitted. One mutex guards all of the state, so both sides may be used from different
 * threads.
 */
#pragma once
// A shell without a display: records what the core asks of the window, so tests
// and servers can run the whole core.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell/shell.hpp"

namespace tovimar {

// Holds its own copies of the name and payload, so it outlives the arguments given to emit.
struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

class HeadlessShell : public Shell {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_main_window() override;
  void hide_main_window() override;
  void focus_main_window() override;
  bool main_window_visible() override;
  void set_accessory(bool accessory) override;
  void set_hide_on_close(bool hide) override;
  void set_media_base(std::string base) override;
  void allow_path(const std::filesystem::path& path) override;
  std::string media_base();
  bool create_tray(std::string_view status_text) override;
  void set_tray_status(std::string_view text) override;
  std::optional<std::string> pick_folder() override;
  std::optional<std::string> pick_file(const std::vector<DialogFilter>& filters) override;
  std::optional<std::string> save_file(std::string_view suggested_name,
                                       const std::vector<DialogFilter>& filters) override;
  bool ask(std::string_view title, std::string_view message) override;
  void quit() override;
  void run_event_loop() override;

  // What happened, for tests.
  std::vector<RecordedEvent> events();
  std::vector<RecordedEvent> events_named(std::string_view name);
  std::vector<nlohmann::json> payloads_named(std::string_view name);
  bool visible();
  bool accessory();
  bool hides_on_close();
  std::optional<std::string> tray_status();
  int focus_count();
  std::vector<std::filesystem::path> allowed_paths();

  // Answers the next dialogs will give.
  void answer_pick_folder(std::optional<std::string> path);

 private:
  // Not recursive: a method holding it must not call another one that locks.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  bool visible_ = false;
  bool accessory_ = false;
  bool hide_on_close_ = false;
  std::string media_base_;
  // Guarded by m_ and waited on through cv_; once true it stays true.
  bool quit_ = false;
  int focus_count_ = 0;
  std::vector<std::filesystem::path> allowed_;
  // Empty until create_tray or set_tray_status is called, which tells "no tray yet" from an empty
  // text.
  std::optional<std::string> tray_;
  std::optional<std::string> next_folder_;
};

}  // namespace tovimar
