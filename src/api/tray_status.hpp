#pragma once
// The status line of the status-bar menu ("Tovimar: Idle" at start). It is held
// only in menu-bar mode, once the tray's status item exists; in window mode every
// status change is a no-op.
#include <mutex>
#include <string_view>

namespace tovimar {

class Shell;

class TrayStatusItem {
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

}  // namespace tovimar
