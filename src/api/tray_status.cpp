#include "api/tray_status.hpp"

#include <mutex>

#include "app/app.hpp"

namespace tovimar {

namespace {

std::mutex g_slot_mutex;
App* g_slot = nullptr;

}  // namespace

void hold_tray_status_item(App& app) {
  std::lock_guard l(g_slot_mutex);
  g_slot = &app;
}

void release_tray_status_item() {
  std::lock_guard l(g_slot_mutex);
  g_slot = nullptr;
}

void set_tray_status(App& app, std::string_view text) {
  std::lock_guard l(g_slot_mutex);
  if (g_slot != &app) return;
  app.shell().set_tray_status(fmt::format("Tovimar: {}", text));
}

}  // namespace tovimar
