// Drives the GTK main loop from a test that holds the main thread.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace tovimar::test {

// Pumps the GTK loop until `done` or the time limit; false on the limit.
template <class Pred>
bool pump_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tovimar::test
