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
#include "support/xvfb.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool pump_until(Pred done, std::chrono::seconds limit = 120s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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

// Dismisses every dialog: the test's way out when the quit did not close them.
gboolean dismiss_dialogs(gpointer) {
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
  g_list_free(all);
  return G_SOURCE_REMOVE;
}

TEST(QuitDuringDialog, SignalsEndTheLoopWhileAMessageDialogIsOpen) {
  test::Xvfb display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto shell = GtkShell::create(ShellHooks{});
  ASSERT_TRUE(shell);
  shell->show_main_window();
  ASSERT_TRUE(pump_until([&] { return shell->page_loaded(); }));
  // What a page does for "project could not be opened" and the like.
  std::optional<Result<std::string>> posted;
  std::thread t([&] { posted = shell->evaluate_script("window.__TOVIMAR__.dialog.message('Something happened'); 0"); });
  pump_until([&] { return posted.has_value(); });
  t.join();
  ASSERT_TRUE(posted && *posted);

  ASSERT_TRUE(install_quit_signals());
  quit_on_signals(shell.get());
  g_timeout_add(50, watch_dialogs, nullptr);
  std::atomic<bool> ended{false};
  std::atomic<bool> dismissed_by_test{false};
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
      g_idle_add(dismiss_dialogs, nullptr);
    }
  });
  shell->run_event_loop();  // the message dialog opens inside it
  ended = true;
  signaller.join();
  EXPECT_TRUE(g_dialog_seen.load()) << "the dialog never showed";
  EXPECT_FALSE(dismissed_by_test) << "the event loop waited for the dialog to be answered";
  quit_on_signals(nullptr);
}

}  // namespace
}  // namespace tovimar
