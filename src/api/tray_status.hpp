#pragma once
// The status line of the status-bar menu ("Tovimar: Idle" at start). It is held
// only in menu-bar mode, once the tray's status item exists; in window mode every
// status change is a no-op.
#include <mutex>
#include <string_view>

namespace tovimar {

class App;
class Shell;

class TrayStatus {
 public:
  // The tray's status item exists: later texts go to it through `shell`.
  void hold(Shell& shell);
  // Lets go of the status item.
  void release();
  // Sets the status item's text to "Tovimar: {text}"; nothing when none is held.
  void set(std::string_view text);

 private:
  std::mutex mutex_;
  Shell* shell_ = nullptr;
};

// The application's status line (its TrayStatus), for callers that hold the
// application handle. The application layer defines it.
void set_tray_status(App& app, std::string_view text);

}  // namespace tovimar
