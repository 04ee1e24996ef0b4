// The page bridge: commands in, answers and events out.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "util/json_write.hpp"

namespace tovimar {

// The script is built on the calling thread, so only finished text crosses to the main thread.
// Dumping the name as JSON quotes and escapes it into a valid JavaScript literal. The && guard
// drops the event when the page has no bridge object yet.
void GtkShellImpl::emit(std::string_view event, const json& payload) {
  std::string script = fmt::format("window.__TOVIMAR__&&window.__TOVIMAR__.__emit({},{});",
                                   json(std::string(event)).dump(), payload.dump());
  post_to_main([this, script] {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  });
}

// The start-up benchmark's signal (main thread): when TOVIMAR_REPORT_FIRST_ANSWER is
// set, one line on standard error once the page has its first successful answer.
void GtkShellImpl::report_first_answer(const std::string& cmd) {
  if (first_answer_reported_ || !g_getenv("TOVIMAR_REPORT_FIRST_ANSWER")) return;
  first_answer_reported_ = true;
  std::fprintf(stderr, "tovimar: first command answered: %s\n", cmd.c_str());
  std::fflush(stderr);
}

// Every outcome goes through respond, whether it comes at once or later from another thread.
// Returning TRUE tells WebKit that the reply is taken care of.
gboolean GtkShellImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
  auto* me = static_cast<GtkShellImpl*>(self);
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  // The signal only lends the reply and the context. Each gets a reference of its own here, given
  // back once the answer is delivered.
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // With exceptions off, broken JSON yields a discarded value, which then fails the is_object
  // test.
  json msg = json::parse(text, nullptr, false);
  const bool well_formed = msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string();
  std::string cmd = well_formed ? msg["cmd"].get<std::string>() : "";
  auto respond = [me, cmd, reply, ctx, answered](Result<json> r) {
    // Only the first answer counts; a second would touch a reply whose reference is already
    // released.
    if (answered->exchange(true)) return;
    post_to_main([me, cmd, reply, ctx, r = std::move(r)] {
      if (r) {
        JSCValue* v = jsc_value_new_string(ctx, answer_text(*r).c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        me->report_first_answer(cmd);
      } else {
        webkit_script_message_reply_return_error_message(reply, command_error_text(r.error()).c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
  if (!well_formed) {
    respond(fail("malformed command message"));
    return TRUE;
  }
  json args = msg.contains("args") ? msg["args"] : json::object();
  if (cmd.starts_with("plugin:dialog|")) {
    // The prefix is 14 characters long, so "plugin:dialog|open" is passed on as "open".
    me->dialog_command(cmd.substr(14), args, respond);
    return TRUE;
  }
  if (!me->hooks_.invoke || !me->hooks_.invoke(cmd, std::move(args), respond))
    respond(fail(command_not_found(cmd)));
  return TRUE;
}

}  // namespace tovimar
