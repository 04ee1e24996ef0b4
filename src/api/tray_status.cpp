/*
 * Passes status texts to the shell while one is held; the shared mutex keeps release() from
 * slipping between the null check and the call.
 */
#include "api/tray_status.hpp"

#include <fmt/format.h>

#include "shell/shell.hpp"

namespace tovimar {

void TrayStatusItem::hold(Shell& shell) {
  std::lock_guard l(mutex_);
  shell_ = &shell;
}

void TrayStatusItem::release() {
  std::lock_guard l(mutex_);
  shell_ = nullptr;
}

void TrayStatusItem::set(std::string_view text) {
  std::lock_guard l(mutex_);
  if (shell_) shell_->set_tray_status(fmt::format("Tovimar: {}", text));
}

}  // namespace tovimar
