// The window, its web view and the event loop.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <clocale>
#include <thread>

#include "shell/gtk/page_scripts.hpp"

namespace tovimar {

namespace {

constexpr const char* kStartUrl = "tovimar://localhost/index.html";

// Runs a callable on the GTK main context.
struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
  call->fn();
  return G_SOURCE_REMOVE;
}

std::atomic<std::thread::id> g_gtk_thread{};

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_gtk_thread.load(); }

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, nullptr);
}

GtkShellImpl::GtkShellImpl(ShellHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.served) hooks_.served = std::make_shared<ServedFiles>();
}

GtkShellImpl::~GtkShellImpl() {
  driver_.reset();
  GtkShellImpl* self = this;
  g_current_shell.compare_exchange_strong(self, nullptr);
  if (indicator_) g_object_unref(indicator_);
  if (window_) gtk_widget_destroy(window_);
}

void GtkShellImpl::build() {
  WebKitWebContext* ctx = webkit_web_context_get_default();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme);
  // The default context keeps its schemes for the process; they serve the current shell.
  g_current_shell.store(this);
  static bool registered = false;
  if (!registered) {
    registered = true;
    webkit_web_context_register_uri_scheme(ctx, kAppScheme, &GtkShellImpl::on_app_scheme, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(ctx, kAssetScheme, &GtkShellImpl::on_asset_scheme, nullptr, nullptr);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(page_scripts::bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-with-reply-received::tovimar", G_CALLBACK(&GtkShellImpl::on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tovimar", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context", ctx,
                                       nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("TOVIMAR_DEVTOOLS") != nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellImpl::on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Tovimar");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 820);
  GdkGeometry hints{};
  hints.min_width = 960;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellImpl::on_delete), this);
  gtk_widget_show(GTK_WIDGET(view_));  // the window itself stays hidden until shown
  ucm_ = ucm;
  // Requested at once: WebKit starts its web process while the rest of the program
  // starts; the page itself is served once the main loop runs.
  webkit_web_view_load_uri(view_, kStartUrl);
}

void GtkShellImpl::show_main_window() {
  call_main([this] { gtk_widget_show(window_); });
}

// The page reads the address when it builds a media URL. A document that starts
// from now on gets it before its own scripts (a user script); the document already
// there, or one committed before the user script reached the web process, gets it
// assigned (here, and again at each commit).
void GtkShellImpl::set_media_base(std::string base) {
  call_main([this, base] {
    if (base.empty() || !media_base_script_.empty()) return;
    media_base_script_ = "window.__TOVIMAR_MEDIA_BASE__ = " + json(base).dump() + ";";
    WebKitUserScript* script =
        webkit_user_script_new(media_base_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    webkit_user_script_unref(script);
    assign_media_base();
  });
}

void GtkShellImpl::hide_main_window() {
  call_main([this] { gtk_widget_hide(window_); });
}

void GtkShellImpl::focus_main_window() {
  call_main([this] {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), FALSE);
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

bool GtkShellImpl::main_window_visible() {
  bool v = false;
  call_main([&] { v = gtk_widget_get_visible(window_); });
  return v;
}

void GtkShellImpl::set_accessory(bool accessory) {
  call_main([this, accessory] { gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), accessory); });
}

void GtkShellImpl::quit() {
  post_to_main([this] { end_loop(); });
}

void GtkShellImpl::run_event_loop() {
  if (exiting_) return;
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
}

void GtkShellImpl::set_hide_on_close(bool hide) { hide_on_close_ = hide; }

// Runs fn on the main thread and waits for it (directly when already there).
void GtkShellImpl::call_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  if (exiting_) return;  // the loop is ending: nobody would run it
  struct Call {
    std::function<void()> fn;
    std::promise<void> done;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  auto fut = call->done.get_future();
  post_to_main([call] {
    call->fn();
    call->done.set_value();
  });
  // Stop waiting once the loop ends: a call queued behind the quit never runs.
  while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (exiting_) return;
}

// Ends the loop (main thread). Open dialogs are closed first: each runs a loop of
// its own inside this one, which would otherwise keep the process waiting for an
// answer. Asking again closes what opened meanwhile.
void GtkShellImpl::end_loop() {
  if (!exiting_.exchange(true) && hooks_.on_exit) hooks_.on_exit();
  for (GtkWidget* d : std::vector<GtkWidget*>(open_dialogs_)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
  for (GtkNativeDialog* d : std::vector<GtkNativeDialog*>(open_choosers_)) gtk_native_dialog_hide(d);
  if (loop_running_) gtk_main_quit();
}

gboolean GtkShellImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkShellImpl*>(self);
  if (me->hide_on_close_) {
    gtk_widget_hide(me->window_);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(me->window_), TRUE);
    return TRUE;
  }
  me->end_loop();
  return TRUE;
}

void GtkShellImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<GtkShellImpl*>(self);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
    webkit_web_view_evaluate_javascript(view, page_scripts::diagnostics, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  if (event == WEBKIT_LOAD_COMMITTED) me->assign_media_base();
  if (event == WEBKIT_LOAD_FINISHED) me->loaded_ = true;
}

// Main thread.
void GtkShellImpl::assign_media_base() {
  if (!media_base_script_.empty())
    webkit_web_view_evaluate_javascript(view_, media_base_script_.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

std::unique_ptr<GtkShell> GtkShell::create(ShellHooks hooks) {
  // GTK takes the whole locale from the environment (its own texts and dialogs follow
  // it); numbers stay in the C form, so a comma-decimal locale never changes how the
  // program reads or writes them.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  std::setlocale(LC_NUMERIC, "C");
  g_gtk_thread.store(std::this_thread::get_id());
  auto shell = std::make_unique<GtkShellImpl>(std::move(hooks));
  shell->build();
  shell->start_driver();
  return shell;
}

GtkShell::~GtkShell() = default;

}  // namespace tovimar
