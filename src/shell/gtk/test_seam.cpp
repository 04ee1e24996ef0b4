// What tests reach in the window: scripts, snapshots, dialogs answered ahead.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <cairo.h>

namespace tovimar {

Status GtkShellImpl::snapshot_png(const fs::path& out) {
  // The promise is shared because the caller may stop waiting when the program exits. The pending
  // callback keeps its own reference and can still set a value without touching freed memory.
  auto done = std::make_shared<std::promise<Status>>();
  auto fut = done->get_future();
  struct Ctx {
    std::shared_ptr<std::promise<Status>> done;
    std::string out;
  };
  // The context travels through the C callback as a raw pointer. The unique_ptr in the callback
  // takes it back and frees it on every path.
  auto* c = new Ctx{done, out.string()};
  post_to_main([this, c] {
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!s) {
            c->done->set_value(fail(err ? err->message : "snapshot failed"));
            if (err) g_error_free(err);
            return;
          }
          // The PNG is written inside the callback, on the main thread, so the file is complete
          // before the waiting caller sees success.
          auto st = cairo_surface_write_to_png(s, c->out.c_str());
          cairo_surface_destroy(s);
          if (st != CAIRO_STATUS_SUCCESS) c->done->set_value(fail(cairo_status_to_string(st)));
          else c->done->set_value(Status{});
        },
        c);
  });
  if (!wait_unless_exiting(fut)) return fail("the window is closing");
  return fut.get();
}

Result<std::string> GtkShellImpl::evaluate_script(const std::string& script) {
  using Done = std::promise<Result<std::string>>;
  auto done = std::make_shared<Done>();
  auto fut = done->get_future();
  // The script is captured by copy, since this runs later from the main loop, possibly after the
  // caller has given up.
  post_to_main([this, done, script] {
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Done>> d(static_cast<std::shared_ptr<Done>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            (*d)->set_value(fail(err ? err->message : "script failed"));
            if (err) g_error_free(err);
            return;
          }
          // An indent of 0 keeps the JSON on one line. A value with no JSON form, such as
          // undefined, gives a null pointer and is reported as "null".
          char* s = jsc_value_to_json(v, 0);
          (*d)->set_value(std::string(s ? s : "null"));
          g_free(s);
          g_object_unref(v);
        },
        new std::shared_ptr<Done>(done));
  });
  if (!wait_unless_exiting(fut)) return fail("the window is closing");
  return fut.get();
}

std::optional<SaveStart> GtkShellImpl::last_save_dialog() {
  std::lock_guard l(dialog_mutex_);
  return last_save_;
}

void GtkShellImpl::answer_next_dialog(std::string path) {
  std::lock_guard l(dialog_mutex_);
  // Only one answer is held, so a second call before a dialog uses the first replaces it.
  dialog_answer_ = std::move(path);
}

void GtkShellImpl::close_main_window() {
  post_to_main([this] {
    // This raises the window's delete event, so on_delete decides between hiding and ending the
    // loop. The call is only queued, and the caller gets its return before the window reacts.
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  });
}

std::vector<std::string> GtkShellImpl::dismiss_dialogs() {
  std::vector<std::string> texts;
  call_main([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      // File choosers and hidden dialogs are passed over, so the returned texts belong to message
      // dialogs that were on screen.
      if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
      gchar* text = nullptr;
      // g_object_get hands out a copy of the text, which is freed below.
      g_object_get(G_OBJECT(w->data), "text", &text, nullptr);
      texts.emplace_back(text ? text : "");
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
    }
    // Only the list is freed; the windows in it belong to GTK.
    g_list_free(windows);
  });
  return texts;
}

// With the variable unset driver_ stays null. Otherwise the shell's destructor resets it first, so
// the driver's threads have ended before the window is destroyed.
void GtkShellImpl::start_driver() { driver_ = start_test_driver(*this); }

// Set by on_load_changed once a load finishes; being atomic, it can be polled from any thread
// without a trip through the main loop.
bool GtkShellImpl::page_loaded() { return loaded_.load(); }

}  // namespace tovimar
