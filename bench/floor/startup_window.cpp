// The floor of the start-up benchmark: the least a WebKitGTK window does before its
// page has an answer from the program. GTK and WebKit start, a window with one web
// view (hardware acceleration off, as in Tovimar's window) is shown, a page comes from
// a custom scheme, its script sends one message to a handler with a reply, and the
// reply returns. With TOVIMAR_REPORT_FIRST_ANSWER set it prints the line Tovimar
// prints then. Ends on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body><script>"
    "window.webkit.messageHandlers.floor.postMessage('{\"cmd\":\"ready\"}')"
    ".then(function (answer) { document.body.textContent = answer; });"
    "</script></body></html>";

void on_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "ready");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (g_getenv("TOVIMAR_REPORT_FIRST_ANSWER")) {
    std::fputs("floor: first command answered: ready\n", stderr);
    std::fflush(stderr);
  }
  return TRUE;
}

gboolean on_quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  g_unix_signal_add(SIGTERM, on_quit, nullptr);
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "floor");
  webkit_web_context_register_uri_scheme(ctx, "floor", on_page, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context", ctx, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "floor://localhost/index.html");
  gtk_main();
  return 0;
}
