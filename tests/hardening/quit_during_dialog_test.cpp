// A quit asked for by a signal while a modal dialog is open ends the event loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/run.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/gtk_pump.hpp"
#include "support/xvfb.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_dialog_seen{false};

// Runs on the main loop, nested loops included: notes whether a message dialog shows.
gboolean watch_dialogs(gpointer) {
  bool open = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) open = true;
  g_list_free(all);
  if (open) g_dialog_seen = true;
  return G_SOURCE_CONTINUE;
}

TEST(QuitDuringDialog, SignalsEndTheLoopWhileAMessageDialogIsOpen) {
  test::Xvfb display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto shell = GtkShell::create(ShellHooks{});
  ASSERT_TRUE(shell);
  shell->show_main_window();
  ASSERT_TRUE(test::pump_until([&] { return shell->test_seam().page_loaded(); }));

  ASSERT_TRUE(install_quit_signals());
  quit_on_signals(shell.get());
  guint watch = g_timeout_add(50, watch_dialogs, nullptr);
  std::atomic<bool> ended{false};
  std::atomic<bool> dismissed_by_test{false};
  // What a page does for "project could not be opened" and the like; the
  // dialog opens inside the event loop below, and the script's answer waits for it.
  std::thread page([&] { (void)shell->test_seam().evaluate_script("window.__TOVIMAR__.dialog.message('Something happened'); 0"); });
  std::thread signaller([&] {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!g_dialog_seen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(200ms);
    ::kill(::getpid(), SIGTERM);  // a second one on the way out changes nothing
    until = std::chrono::steady_clock::now() + 15s;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!ended) {
      dismissed_by_test = true;
      shell->test_seam().dismiss_dialogs();
    }
  });
  shell->run_event_loop();
  ended = true;
  signaller.join();
  page.join();
  g_source_remove(watch);
  EXPECT_TRUE(g_dialog_seen.load()) << "the dialog never showed";
  EXPECT_FALSE(dismissed_by_test) << "the event loop waited for the dialog to be answered";
  quit_on_signals(nullptr);
}

}  // namespace
}  // namespace tovimar
