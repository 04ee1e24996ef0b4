/*
 * Runs the desktop window on GTK and WebKitGTK: a web view shows the compiled-in interface, backed
 * by two URI schemes, native dialogs and a tray menu. GtkShell::create initialises GTK on the
 * calling thread, builds the window and starts the page load; run_event_loop must then run on that
 * same thread. Other threads reach GTK through call_main, which waits, or post_to_main, which does
 * not. Page commands arrive in on_message, and their answers go back through the same queue. Once
 * end_loop sets exiting_, waiting callers give up and no further dialog is run.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/file_sender.hpp"
#include "shell/gtk/embedded_assets.hpp"
#include "shell/gtk/page_scripts.hpp"
#include "shell/gtk/test_driver.hpp"
#include "platform/base_dirs.hpp"
#include "util/json_write.hpp"
#include "util/paths.hpp"

namespace tovimar {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Splits an absolute suggestion into folder and name. A bare name, a relative path or an empty
// suggestion starts in the export folder, which is created on demand, and keeps only the file
// name, which may be empty.
SaveStart save_start(const std::string& suggested) {
  const fs::path given(suggested);
  if (given.is_absolute() && given.has_filename()) return {given.parent_path(), given.filename().string()};
  fs::path exports = videos_dir() / "Tovimar";
  std::error_code ec;
  fs::create_directories(exports, ec);
  if (ec) exports = videos_dir();
  return {exports, given.filename().string()};
}

namespace {

constexpr const char* kTarget = "tovimar_lib::shell";
constexpr const char* kAppScheme = "tovimar";
constexpr const char* kAssetScheme = "asset";
// The path part, "/index.html", is also the key under which on_app_scheme looks up the embedded
// file.
constexpr const char* kStartUrl = "tovimar://localhost/index.html";

// The interface's security policy, sent with every page of the app scheme.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; "
    "img-src 'self' asset: http://asset.localhost https://asset.localhost data: blob: https://tile.openstreetmap.org; "
    "media-src 'self' asset: http://asset.localhost https://asset.localhost http://127.0.0.1:* blob:; "
    "style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost asset: https://tile.openstreetmap.org; "
    "worker-src 'self' blob:";

// Runs a callable on the GTK main context and (optionally) waits for it.
struct MainCall {
  std::function<void()> fn;
};

// Takes ownership of the MainCall and frees it after the call. G_SOURCE_REMOVE makes the source
// run just once.
gboolean run_main_call(gpointer data) {
  std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
  call->fn();
  return G_SOURCE_REMOVE;
}

// Holds the id of no thread until create stores the real one, so on_main_thread is false for
// everybody before that.
std::atomic<std::thread::id> g_gtk_thread{};

// GTK belongs to the thread that initialised it.
bool on_main_thread() { return std::this_thread::get_id() == g_gtk_thread.load(); }

// Always queued as a source of the default context, so it runs inside the GTK
// loop on the GTK thread. (Invoking the context directly would run the call on
// the calling thread whenever no loop owns the context yet, e.g. during start-up.)
void post_to_main(std::function<void()> fn) {
  // Default priority puts the call level with ordinary events; the plain idle priority would let a
  // busy loop hold it back.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, nullptr);
}

// Guesses from the file name alone; no content is read. A type without a MIME name falls back to
// the generic binary type.
std::string content_type_for(const fs::path& p) {
  gboolean uncertain = FALSE;
  gchar* guessed = g_content_type_guess(p.c_str(), nullptr, 0, &uncertain);
  gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(guessed);
  return out;
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                       std::string bytes, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The stream reads from this string after the function has returned, so the string lives on the
  // heap and is deleted by the GBytes when its last reference goes.
  auto* holder = new std::string(std::move(bytes));
  GBytes* gb = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(holder->size()));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // The request and the stream hold the references they need, so the local ones are dropped here.
  // The holder's size is read above, before this point.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

// The allow-origin header lets the page see the status and text of a failed asset request, which
// comes from another scheme than its own.
void finish_error(WebKitURISchemeRequest* request, int status, const char* text) {
  finish_with_bytes(request, status, "text/plain; charset=utf-8", text,
                    {{"Access-Control-Allow-Origin", "tovimar://localhost"}});
}

class GtkShellImpl;
// The shell that the asset scheme works for. Its handler is registered once per process without
// user data, so it finds the shell through this pointer.
std::atomic<GtkShellImpl*> g_current_shell{nullptr};

// Owns the window, the web view and the tray. GTK objects are touched on the main thread only; the
// flags that other threads read are atomic, and the scope and test dialog data sit behind
// scope_mutex_.
class GtkShellImpl final : public GtkShell {
 public:
  explicit GtkShellImpl(ShellHooks hooks) : hooks_(std::move(hooks)) {}

  ~GtkShellImpl() override {
    // The driver was given a reference to this shell, so it goes before anything it could still
    // use.
    driver_.reset();
    GtkShellImpl* self = this;
    // Clears the pointer only if it still names this shell; a shell built later keeps its own
    // entry.
    g_current_shell.compare_exchange_strong(self, nullptr);
    if (indicator_) g_object_unref(indicator_);
    // Destroying the window destroys the web view inside it as well.
    if (window_) gtk_widget_destroy(window_);
  }

  // Creates everything in the order WebKit needs: schemes and the bridge script first, then the
  // view that uses them, and the page load last. The window is built but not shown.
  void build() {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
    // The interface comes from the app scheme and its media from the asset scheme, so those loads
    // cross origins and need CORS to be possible.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme);
    // The default context keeps its schemes for the process; they serve the current shell.
    g_current_shell.store(this);
    // A scheme can be registered only once on a context, and the default context outlives a shell.
    static bool registered = false;
    if (!registered) {
      registered = true;
      webkit_web_context_register_uri_scheme(ctx, kAppScheme, &GtkShellImpl::on_app_scheme, nullptr, nullptr);
      webkit_web_context_register_uri_scheme(ctx, kAssetScheme, &GtkShellImpl::on_asset_scheme, nullptr, nullptr);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Injected at document start, so the bridge is there before the page's own scripts run, and in
    // the top frame only.
    WebKitUserScript* script =
        webkit_user_script_new(page_scripts::bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive unheard. The signal
    // detail after "::" must match the name registered below.
    g_signal_connect(ucm, "script-message-with-reply-received::tovimar", G_CALLBACK(&GtkShellImpl::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tovimar", nullptr);

    // Both properties can be set only at construction, which is why the view is made with
    // g_object_new.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context", ctx,
                                         nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // The variable only has to be set; its value is not looked at, so an empty one also turns the
    // tools on.
    webkit_settings_set_enable_developer_extras(settings, g_getenv("TOVIMAR_DEVTOOLS") != nullptr);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellImpl::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Tovimar");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 820);
    // The window opens at 1280 by 820 and cannot be made smaller than 960 by 600.
    GdkGeometry hints{};
    hints.min_width = 960;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellImpl::on_delete), this);
    gtk_widget_show(GTK_WIDGET(view_));  // the window itself stays hidden until shown
    // Kept for set_media_base, which adds its script after the view exists.
    ucm_ = ucm;
    // Requested at once: WebKit starts its web process while the rest of the program
    // starts; the page itself is served once the main loop runs.
    webkit_web_view_load_uri(view_, kStartUrl);
  }

  // Shell ---------------------------------------------------------------------

  void emit(std::string_view event, const json& payload) override {
    // Both arguments are JSON text, which is also valid JavaScript: the event "done" with the
    // payload {"n":1} ends up as __emit("done",{"n":1}). Without a bridge object in the page, the
    // expression stops at the && and nothing happens.
    std::string script = fmt::format("window.__TOVIMAR__&&window.__TOVIMAR__.__emit({},{});",
                                     json(std::string(event)).dump(), payload.dump());
    post_to_main([this, script] {
      if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr);
    });
  }

  void show_main_window() override {
    call_main([this] { gtk_widget_show(window_); });
  }

  // The page reads the address when it builds a media URL. A document that starts
  // from now on gets it before its own scripts (a user script); the document already
  // there, or one committed before the user script reached the web process, gets it
  // assigned (here, and again at each commit).
  void set_media_base(std::string base) override {
    call_main([this, base] {
      // The first non-empty address stays for the life of the shell. Later calls are ignored, so a
      // second user script never competes with the first.
      if (base.empty() || !media_base_script_.empty()) return;
      media_base_script_ = "window.__TOVIMAR_MEDIA_BASE__ = " + json(base).dump() + ";";
      WebKitUserScript* script =
          webkit_user_script_new(media_base_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      // The manager takes a reference of its own, so the local one is released right after.
      webkit_user_content_manager_add_script(ucm_, script);
      webkit_user_script_unref(script);
      assign_media_base();
    });
  }

  void hide_main_window() override {
    call_main([this] { gtk_widget_hide(window_); });
  }
  void focus_main_window() override {
    call_main([this] {
      // Undoes the taskbar hint that on_delete or set_accessory may have set, before the window is
      // shown, restored from the minimised state and raised.
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), FALSE);
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  // Also answers false when another thread asks after exiting_ is set, because the query is then
  // not run.
  bool main_window_visible() override {
    bool v = false;
    call_main([&] { v = gtk_widget_get_visible(window_); });
    return v;
  }
  void set_accessory(bool accessory) override {
    call_main([this, accessory] { gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), accessory); });
  }

  // The text is copied because a string_view need not end in a null, which the GTK label call
  // requires. False means that no indicator could be made.
  bool create_tray(std::string_view status_text) override {
    bool ok = false;
    std::string text(status_text);
    call_main([&] { ok = build_tray(text); });
    return ok;
  }

  void set_tray_status(std::string_view text) override {
    std::string t(text);
    call_main([this, t] {
      // There is no status line until build_tray has run; an update before that is dropped.
      if (status_item_) gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), t.c_str());
    });
  }

  // Waits for the user's choice on the main thread. Allowing the folder adds it to picked_,
  // against which in_scope checks the page's asset requests.
  std::optional<std::string> pick_folder() override {
    std::optional<std::string> out;
    call_main([&] { out = run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, {}); });
    if (out) allow_path(*out);
    return out;
  }

  std::optional<std::string> pick_file(const std::vector<DialogFilter>& filters) override {
    std::optional<std::string> out;
    call_main([&] { out = run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, filters, {}); });
    if (out) allow_path(*out);
    return out;
  }

  // Also feeds last_save_dialog: run_chooser records the folder and name that the suggestion led
  // to, whatever the user then does.
  std::optional<std::string> save_file(std::string_view suggested, const std::vector<DialogFilter>& filters) override {
    std::optional<std::string> out;
    std::string name(suggested);
    call_main([&] { out = run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, filters, name); });
    if (out) allow_path(*out);
    return out;
  }

  // Only Yes gives true. No, closing the dialog and an ending loop all give false.
  bool ask(std::string_view title, std::string_view message) override {
    bool yes = false;
    std::string t(title), m(message);
    call_main([&] {
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_YES_NO, "%s", m.c_str());
      if (!t.empty()) gtk_window_set_title(GTK_WINDOW(d), t.c_str());
      yes = run_dialog(d) == GTK_RESPONSE_YES;
    });
    return yes;
  }

  // Main thread only, and it returns when the user has answered. dialog_command relies on that to
  // tell the page afterwards.
  void show_message(const std::string& message) {
    run_dialog(gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                      message.c_str()));
  }

  // Runs a modal dialog to its answer and destroys it (main thread). A dialog is
  // never opened once the loop is ending, and one that is open when the loop is
  // asked to end is closed as if dismissed.
  gint run_dialog(GtkWidget* d) {
    if (exiting_) {
      gtk_widget_destroy(d);
      return GTK_RESPONSE_DELETE_EVENT;
    }
    // Dialogs can be open at the same time, since each runs a loop that may dispatch a call
    // opening another. The list therefore removes this very pointer afterwards, not simply its
    // last entry.
    open_dialogs_.push_back(d);
    gint answer = gtk_dialog_run(GTK_DIALOG(d));
    std::erase(open_dialogs_, d);
    gtk_widget_destroy(d);
    return answer;
  }

  // Queued even from the main thread, so a menu or message handler that asks to quit returns
  // before the loop is ended.
  void quit() override {
    post_to_main([this] { end_loop(); });
  }

  void run_event_loop() override {
    // A quit handled before the loop started found nothing to stop, so the loop must not start
    // now.
    if (exiting_) return;
    // Set before gtk_main because a quit already waiting in the queue is dispatched inside it, and
    // end_loop stops the loop only when this flag is true.
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }

  // GtkShell --------------------------------------------------------------------

  void set_hide_on_close(bool hide) override { hide_on_close_ = hide; }

  void allow_path(const fs::path& path) override {
    std::error_code ec;
    // Resolves links in the part of the path that exists, so a save target that is not there yet
    // can be allowed too. The result is comparable with the resolved paths given to in_scope. On
    // an error the path is kept as given.
    auto canon = fs::weakly_canonical(path, ec);
    std::lock_guard l(scope_mutex_);
    picked_.push_back(ec ? path : canon);
  }

  // Meant for threads other than the main one. The image arrives through the main loop, so a
  // caller on the main thread would block its own answer; wait_unless_exiting looks only once
  // there and this returns a failure.
  Status snapshot_png(const fs::path& out) override {
    auto done = std::make_shared<std::promise<Status>>();
    auto fut = done->get_future();
    struct Ctx {
      std::shared_ptr<std::promise<Status>> done;
      std::string out;
    };
    // Travels through WebKit's C callback as a bare pointer, and the callback takes it back into a
    // unique_ptr. Sharing the promise keeps it valid when the caller has already stopped waiting.
    auto* c = new Ctx{done, out.string()};
    post_to_main([this, c] {
      webkit_web_view_get_snapshot(
          view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
            GError* err = nullptr;
            cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
            // A null surface means the snapshot failed; the promise is still fulfilled, so the
            // caller does not wait for nothing.
            if (!s) {
              c->done->set_value(fail(err ? err->message : "snapshot failed"));
              if (err) g_error_free(err);
              return;
            }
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

  // Returns the script's value as JSON text, so the string a comes back as "a" with its quotes.
  // Like snapshot_png, it needs a caller outside the main thread.
  Result<std::string> evaluate_script(const std::string& script) override {
    using Done = std::promise<Result<std::string>>;
    auto done = std::make_shared<Done>();
    auto fut = done->get_future();
    post_to_main([this, done, script] {
      webkit_web_view_evaluate_javascript(
          view_, script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            // The callback gets a heap copy of the shared pointer, and this frees it on either way
            // out.
            std::unique_ptr<std::shared_ptr<Done>> d(static_cast<std::shared_ptr<Done>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
              (*d)->set_value(fail(err ? err->message : "script failed"));
              if (err) g_error_free(err);
              return;
            }
            // A value with no JSON form, such as undefined, gives a null pointer and is reported
            // as "null".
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

  std::optional<SaveStart> last_save_dialog() override {
    std::lock_guard l(scope_mutex_);
    return last_save_;
  }

  // Serves the next file or folder chooser. Message and question dialogs do not look at it, and a
  // second call before then replaces the first answer.
  void answer_next_dialog(std::string path) override {
    std::lock_guard l(scope_mutex_);
    dialog_answer_ = std::move(path);
  }

  // Sends the same delete-event as the window's close button, so on_delete decides between hiding
  // and quitting.
  void close_main_window() override {
    post_to_main([this] {
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
  }

  // Answers every visible message dialog with OK and returns their texts. File choosers are left
  // alone, and a question gets OK, which ask does not take for Yes.
  std::vector<std::string> dismiss_dialogs() override {
    std::vector<std::string> texts;
    call_main([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        gchar* text = nullptr;
        g_object_get(G_OBJECT(w->data), "text", &text, nullptr);
        texts.emplace_back(text ? text : "");
        g_free(text);
        // Only records the response. The dialog is destroyed after its own loop returns, which
        // cannot happen before this call is done, so the list stays valid while it is walked.
        gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
      }
      // The list belongs to the caller, the windows in it do not.
      g_list_free(windows);
    });
    return texts;
  }

  void start_driver() { driver_ = start_test_driver(*this); }

  // Turns true at the first finished load and stays true through later ones.
  bool page_loaded() override { return loaded_.load(); }

 private:
  // Runs fn on the main thread and waits for it (directly when already there).
  void call_main(std::function<void()> fn) {
    // Queueing and then waiting on the main thread would deadlock, since the loop that runs the
    // call would be the one blocked.
    if (on_main_thread()) {
      fn();
      return;
    }
    if (exiting_) return;  // the loop is ending: nobody would run it
    struct Call {
      std::function<void()> fn;
      std::promise<void> done;
    };
    // Shared with the queued call, so the function and the promise survive a caller that stops
    // waiting first.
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

  // Waits for an answer from the main thread; false once the loop has ended
  // (a call queued behind the quit never runs).
  template <class Future>
  bool wait_unless_exiting(Future& fut) {
    // The main thread cannot wait for work it has to do itself, so it only looks whether the
    // answer is already there.
    if (on_main_thread()) return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (exiting_) return false;
    return true;
  }

  // Ends the loop (main thread). Open dialogs are closed first: each runs a loop of
  // its own inside this one, which would otherwise keep the process waiting for an
  // answer. Asking again closes what opened meanwhile.
  void end_loop() {
    // The exchange lets on_exit run once however often the end is asked for. The flag is up before
    // any dialog is closed, so the code resuming after a dialog sees that the loop is ending.
    if (!exiting_.exchange(true) && hooks_.on_exit) hooks_.on_exit();
    // Walks copies of both lists, because run_dialog and run_chooser remove entries from the
    // originals as their dialogs finish.
    for (GtkWidget* d : std::vector<GtkWidget*>(open_dialogs_)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
    for (GtkNativeDialog* d : std::vector<GtkNativeDialog*>(open_choosers_)) gtk_native_dialog_hide(d);
    // Without a running loop there is nothing to quit; run_event_loop then sees exiting_ and
    // returns at once.
    if (loop_running_) gtk_main_quit();
  }

  // Main thread only. The menu shows the status line, the two actions, a separator and Quit, in
  // that order.
  bool build_tray(const std::string& status_text) {
    GtkWidget* menu = gtk_menu_new();
    status_item_ = gtk_menu_item_new_with_label(status_text.c_str());
    // The status line is text to read, not an action, so it is greyed out and gets no handler.
    gtk_widget_set_sensitive(status_item_, FALSE);
    GtkWidget* open = gtk_menu_item_new_with_label("Open Tovimar");
    GtkWidget* add = gtk_menu_item_new_with_label("Add Folder…");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit Tovimar");
    for (GtkWidget* item : {status_item_, open, add}) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    auto connect = [this](GtkWidget* item, const char* id) {
      // Only the pointer is stored, with no copy made, so the ids must be string literals or live
      // as long as the item.
      g_object_set_data(G_OBJECT(item), "tovimar-id", const_cast<char*>(id));
      // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
      // The handler only reports the id; what "open", "add" or "quit" does is up to the hook.
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* me = static_cast<GtkShellImpl*>(self);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tovimar-id"));
                         if (me->hooks_.on_tray_menu) me->hooks_.on_tray_menu(id);
                       }),
                       this);
    };
    connect(open, "open");
    connect(add, "add");
    connect(quit, "quit");
    gtk_widget_show_all(menu);
    indicator_ = app_indicator_new("main", "video-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return false;
    app_indicator_set_title(indicator_, "Tovimar");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    tray_menu_ = menu;
    return true;
  }

  // Opens the native chooser on the main thread and returns the chosen path, or nothing on cancel.
  // It does not allow the path itself: each caller does so with the result.
  std::optional<std::string> run_chooser(GtkFileChooserAction action, const std::vector<DialogFilter>& filters,
                                         const std::string& suggested) {
    SaveStart start;
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) start = save_start(suggested);
    {
      // The lock covers just the test data and is released before the dialog runs, so
      // answer_next_dialog and last_save_dialog are not blocked for as long as it is open.
      std::lock_guard l(scope_mutex_);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) last_save_ = start;
      if (dialog_answer_) {
        std::optional<std::string> answer = std::move(dialog_answer_);
        dialog_answer_.reset();
        return answer;
      }
    }
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(window_), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // GTK asks before an existing file is chosen, so a path returned from a save dialog may name
      // a file that will be overwritten.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!start.folder.empty()) gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
      if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
    }
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(ff, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, ff);
    }
    std::optional<std::string> out;
    if (!exiting_) {
      open_choosers_.push_back(GTK_NATIVE_DIALOG(dlg));
      gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg));
      std::erase(open_choosers_, GTK_NATIVE_DIALOG(dlg));
      // end_loop hides an open chooser, which makes the run return; the second test also drops a
      // choice accepted just as the loop was ending.
      if (answer == GTK_RESPONSE_ACCEPT && !exiting_) {
        if (char* f = gtk_file_chooser_get_filename(chooser)) {
          out = f;
          g_free(f);
        }
      }
    }
    g_object_unref(dlg);
    return out;
  }

  // Expects a path with its links already resolved, as it compares locations only. The user's own
  // picks are tried first, then the hook; with no hook set, nothing else is admitted.
  bool in_scope(const fs::path& canon) {
    {
      // The block ends the lock before the hook runs, so the hook may take its time or call
      // allow_path.
      std::lock_guard l(scope_mutex_);
      for (const auto& p : picked_)
        if (path_is_under(canon, p)) return true;
    }
    return hooks_.asset_allowed && hooks_.asset_allowed(canon);
  }

  // Page bridge ----------------------------------------------------------------

  // The start-up benchmark's signal (main thread): when TOVIMAR_REPORT_FIRST_ANSWER is
  // set, one line on standard error once the page has its first successful answer.
  void report_first_answer(const std::string& cmd) {
    // A failed answer does not come here, so the line names the first command that succeeded.
    if (first_answer_reported_ || !g_getenv("TOVIMAR_REPORT_FIRST_ANSWER")) return;
    first_answer_reported_ = true;
    std::fprintf(stderr, "tovimar: first command answered: %s\n", cmd.c_str());
    std::fflush(stderr);
  }

  // Takes a JSON text with "cmd" and optional "args". Dialog commands are handled here and the
  // others go to the invoke hook, which may call respond later and from another thread.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* me = static_cast<GtkShellImpl*>(self);
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string text = raw ? raw : "";
    g_free(raw);
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    // Shared by all copies of respond, so they agree on which one answers first.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    json msg = json::parse(text, nullptr, false);
    const bool well_formed = msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string();
    std::string cmd = well_formed ? msg["cmd"].get<std::string>() : "";
    auto respond = [me, cmd, reply, ctx, answered](Result<json> r) {
      if (answered->exchange(true)) return;
      // WebKit and JavaScript objects belong to the main thread, so the reply is made and its
      // references are released there.
      post_to_main([me, cmd, reply, ctx, r = std::move(r)] {
        if (r) {
          JSCValue* v = jsc_value_new_string(ctx, answer_text(*r).c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
          me->report_first_answer(cmd);
        } else {
          webkit_script_message_reply_return_error_message(reply, r.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    };
    if (!well_formed) {
      respond(fail("malformed command message"));
      return TRUE;
    }
    // A command without arguments gets an empty object, so handlers can look up names without
    // checking for null.
    json args = msg.contains("args") ? msg["args"] : json::object();
    if (cmd.starts_with("plugin:dialog|")) {
      me->dialog_command(cmd.substr(14), args, respond);
      return TRUE;
    }
    // A false result means the hook does not know the command. Should it have answered all the
    // same, the flag in respond discards this error.
    if (!me->hooks_.invoke || !me->hooks_.invoke(cmd, std::move(args), respond))
      respond(fail(command_not_found(cmd)));
    return TRUE;
  }

  // The page's dialogs: message, ask, open (one file), save. Run after the
  // message handler returns so the dialog's own loop never nests inside it.
  void dialog_command(const std::string& which, const json& args, std::function<void(Result<json>)> respond) {
    // The copies of the arguments and of respond keep the request alive until its turn comes.
    post_to_main([this, which, args, respond] {
      auto filters_of = [&](const json& a) {
        std::vector<DialogFilter> out;
        if (a.contains("filters") && a["filters"].is_array())
          for (const auto& f : a["filters"]) {
            DialogFilter df;
            df.name = f.value("name", "");
            if (f.contains("extensions") && f["extensions"].is_array())
              for (const auto& e : f["extensions"])
                if (e.is_string()) df.extensions.push_back(e.get<std::string>());
            out.push_back(df);
          }
        return out;
      };
      if (which == "message") {
        show_message(args.value("message", ""));
        respond(json(nullptr));
      } else if (which == "ask") {
        // ask uses call_main, which runs directly here because this is already the main thread.
        respond(json(ask(args.value("title", ""), args.value("message", ""))));
      } else if (which == "open") {
        bool folder = args.value("directory", false);
        auto p = run_chooser(folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                             filters_of(args), {});
        if (p) allow_path(*p);
        respond(p ? json(*p) : json(nullptr));
      } else if (which == "save") {
        auto p = run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, filters_of(args), args.value("defaultPath", ""));
        if (p) allow_path(*p);
        respond(p ? json(*p) : json(nullptr));
      } else {
        // The prefix is put back so the page sees the command name it sent.
        respond(fail(command_not_found("plugin:dialog|" + which)));
      }
    });
  }

  // Schemes ----------------------------------------------------------------------

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto asset = load_embedded_asset(path);
    if (!asset) {
      finish_error(request, 404, "not found");
      return;
    }
    finish_with_bytes(request, 200, asset->content_type, std::move(asset->bytes),
                      {{"Content-Security-Policy", kContentSecurityPolicy}, {"Cache-Control", "no-cache"}});
  }

  // Serves a local file named by its absolute path. The checks run from cheap to costly: a path
  // that resolves, a place in scope, a regular file, and only then the range and the reading.
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
    auto* me = g_current_shell.load();
    if (!me) {
      finish_error(request, 404, "not found");
      return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // Drops one leading slash before decoding: "/%2Fvideos%2Fa.mp4" becomes "/videos/a.mp4". An
    // unencoded "/videos/a.mp4" loses its only slash and gets 404, as does a broken escape, which
    // decodes to null.
    char* unescaped = raw_path ? g_uri_unescape_string(raw_path + (raw_path[0] == '/' ? 1 : 0), nullptr) : nullptr;
    std::string requested = unescaped ? unescaped : "";
    g_free(unescaped);
    char resolved[PATH_MAX];
    // realpath follows links and removes "..", so the scope check judges where the file really
    // lies. It also fails for a file that does not exist.
    if (requested.empty() || requested[0] != '/' || !::realpath(requested.c_str(), resolved)) {
      finish_error(request, 404, "not found");
      return;
    }
    fs::path canon(resolved);
    if (!me->in_scope(canon)) {
      log_warn(kTarget, "asset outside the allowed folders refused: {}", canon.string());
      finish_error(request, 403, "forbidden");
      return;
    }
    std::error_code ec;
    auto size = fs::file_size(canon, ec);
    if (ec || !fs::is_regular_file(canon)) {
      finish_error(request, 404, "not found");
      return;
    }
    SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = req_headers ? soup_message_headers_get_one(req_headers, "Range") : nullptr;
    // A request for several ranges gets the whole file.
    http::RangeAnswer answer;
    if (range_header) answer = http::evaluate_range(range_header, size);
    const bool unsatisfiable = answer.outcome == http::RangeOutcome::unsatisfiable;
    std::optional<http::ByteRange> range;
    if (answer.outcome == http::RangeOutcome::one) range = answer.range;
    std::vector<std::pair<std::string, std::string>> headers{{"Accept-Ranges", "bytes"},
                                                             {"Access-Control-Allow-Origin", "tovimar://localhost"},
                                                             {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges"}};
    if (unsatisfiable) {
      headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      finish_with_bytes(request, 416, "text/plain", "", headers);
      return;
    }
    // Whole files and ranges are answered from memory, a range at most 8 MiB at a time.
    constexpr std::uint64_t kMaxChunk = 8ull << 20;
    std::uint64_t start = range ? range->first : 0;
    // Both ends are inclusive. For a 20 MiB file of 20971520 bytes, the range "bytes=0-" ends at
    // 8388607 and not at 20971519; the player sees that in Content-Range and asks again from
    // 8388608. Without a range a 100-byte file ends at 99.
    std::uint64_t end = range ? std::min(range->last, range->first + kMaxChunk - 1) : (size ? size - 1 : 0);
    std::string bytes;
    // An empty file has no byte 0 to read, so it skips this and is answered with an empty body.
    if (size > 0) {
      std::ifstream in(canon, std::ios::binary);
      bytes.resize(end - start + 1);
      in.seekg(static_cast<std::streamoff>(start));
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Reading fewer bytes than asked sets the stream's fail state, so a file that shrank since
      // its size was taken gives an error, not a body padded with zeros.
      if (!in) {
        finish_error(request, 500, "read failed");
        return;
      }
    }
    if (range) headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
    finish_with_bytes(request, range ? 206 : 200, content_type_for(canon), std::move(bytes), headers);
  }

  // Window -------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // TRUE in both cases keeps GTK from destroying the window by default; the destructor does that
    // later. A hidden window also leaves the taskbar until focus_main_window brings it back.
    auto* me = static_cast<GtkShellImpl*>(self);
    if (me->hide_on_close_) {
      gtk_widget_hide(me->window_);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(me->window_), TRUE);
      return TRUE;
    }
    me->end_loop();
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* me = static_cast<GtkShellImpl*>(self);
    // Evaluated at both ends of a load, since the script context present at the start may be
    // replaced when the new document is committed.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
      webkit_web_view_evaluate_javascript(view, page_scripts::diagnostics, -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    // A commit brings a new document, which has lost any value assigned to the one before.
    if (event == WEBKIT_LOAD_COMMITTED) me->assign_media_base();
    if (event == WEBKIT_LOAD_FINISHED) me->loaded_ = true;
  }

  // Main thread.
  void assign_media_base() {
    // Does nothing until set_media_base has stored its script.
    if (!media_base_script_.empty())
      webkit_web_view_evaluate_javascript(view_, media_base_script_.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  }

  ShellHooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::string media_base_script_;  // main thread
  bool first_answer_reported_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  GtkWidget* status_item_ = nullptr;
  std::atomic<bool> hide_on_close_{false};
  std::atomic<bool> loop_running_{false};
  // Goes from false to true in end_loop and never back. Waiting threads poll it, and the dialog
  // code checks it before opening anything.
  std::atomic<bool> exiting_{false};
  // Modal dialogs and file choosers running right now (main thread only).
  std::vector<GtkWidget*> open_dialogs_;
  std::vector<GtkNativeDialog*> open_choosers_;
  std::atomic<bool> loaded_{false};
  // Guards picked_, dialog_answer_ and last_save_, which other threads reach through allow_path
  // and the test calls.
  std::mutex scope_mutex_;
  // Grows with each allowed path and is never trimmed, so a pick stays readable for the life of
  // the shell.
  std::vector<fs::path> picked_;
  std::optional<std::string> dialog_answer_;  // the test driver's answer to the next dialog
  std::optional<SaveStart> last_save_;          // where the last save dialog started (tests)
  std::unique_ptr<TestDriver> driver_;
};

}  // namespace

// Returns null when GTK cannot start, for example without a display. The thread that calls this
// becomes the GTK thread.
std::unique_ptr<GtkShell> GtkShell::create(ShellHooks hooks) {
  // GTK takes the whole locale from the environment (its own texts and dialogs follow
  // it); numbers stay in the C form, so a comma-decimal locale never changes how the
  // program reads or writes them.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  // Has to follow gtk_init_check, which sets the locale from the environment and would overwrite
  // it.
  std::setlocale(LC_NUMERIC, "C");
  // Stored before build and the driver start, so that call_main recognises this thread and runs
  // directly.
  g_gtk_thread.store(std::this_thread::get_id());
  auto shell = std::make_unique<GtkShellImpl>(std::move(hooks));
  shell->build();
  shell->start_driver();
  return shell;
}

GtkShell::~GtkShell() = default;

}  // namespace tovimar
