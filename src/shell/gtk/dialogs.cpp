// Native dialogs: messages, questions and the file choosers.
#include "shell/gtk/gtk_shell_impl.hpp"

#include "platform/base_dirs.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// An absolute suggestion decides both folder and name: "/videos/a.mp4" starts in "/videos" with
// "a.mp4". From anything else only the last part is kept, so "clips/a.mp4" offers "a.mp4" in the
// export folder.
SaveStart save_start(const std::string& suggested) {
  const fs::path given(suggested);
  if (given.is_absolute() && given.has_filename()) return {given.parent_path(), given.filename().string()};
  fs::path exports = videos_dir() / "Tovimar";
  std::error_code ec;
  fs::create_directories(exports, ec);
  // When the export folder cannot be created, the dialog starts in its parent instead of failing.
  if (ec) exports = videos_dir();
  return {exports, given.filename().string()};
}

// The chooser runs on the main thread while the caller waits. A chosen folder is allowed before it
// is returned, so the page can load from it straight away; a cancelled dialog returns nothing and
// allows nothing.
std::optional<std::string> GtkShellImpl::pick_folder() {
  std::optional<std::string> out;
  call_main([&] { out = run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, {}); });
  if (out) allow_path(*out);
  return out;
}

std::optional<std::string> GtkShellImpl::pick_file(const std::vector<DialogFilter>& filters) {
  std::optional<std::string> out;
  call_main([&] { out = run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, filters, {}); });
  if (out) allow_path(*out);
  return out;
}

// The suggestion is copied into a string because save_start, reached through run_chooser, takes
// one. The chosen target is allowed even though the file may not exist yet.
std::optional<std::string> GtkShellImpl::save_file(std::string_view suggested, const std::vector<DialogFilter>& filters) {
  std::optional<std::string> out;
  std::string name(suggested);
  call_main([&] { out = run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, filters, name); });
  if (out) allow_path(*out);
  return out;
}

bool GtkShellImpl::ask(std::string_view title, std::string_view message) {
  bool yes = false;
  std::string t(title), m(message);
  call_main([&] {
    // The message is an argument to "%s", so a percent sign in it is shown as it stands.
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_YES_NO, "%s", m.c_str());
    if (!t.empty()) gtk_window_set_title(GTK_WINDOW(d), t.c_str());
    // Closing the dialog by any other means than Yes counts as no.
    yes = run_dialog(d) == GTK_RESPONSE_YES;
  });
  return yes;
}

// Goes straight to GTK without call_main, so it must be called on the main thread, as
// dialog_command does.
void GtkShellImpl::show_message(const std::string& message) {
  run_dialog(gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                    message.c_str()));
}

// Runs a modal dialog to its answer and destroys it (main thread). A dialog is
// never opened once the loop is ending, and one that is open when the loop is
// asked to end is closed as if dismissed.
gint GtkShellImpl::run_dialog(GtkWidget* d) {
  if (exiting_) {
    gtk_widget_destroy(d);
    return GTK_RESPONSE_DELETE_EVENT;
  }
  // The dialog is listed only while its own loop runs, which lets the end of the main loop find it
  // and answer it.
  open_dialogs_.push_back(d);
  gint answer = gtk_dialog_run(GTK_DIALOG(d));
  std::erase(open_dialogs_, d);
  gtk_widget_destroy(d);
  return answer;
}

// Main thread only. Returns nothing when the user cancels or the loop is ending.
std::optional<std::string> GtkShellImpl::run_chooser(GtkFileChooserAction action, const std::vector<DialogFilter>& filters,
                                       const std::string& suggested) {
  SaveStart start;
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) start = save_start(suggested);
  {
    std::lock_guard l(dialog_mutex_);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) last_save_ = start;
    // A prepared answer takes the place of the dialog, once. The reset is needed because a
    // moved-from optional still holds a value and would answer the next dialog too.
    if (dialog_answer_) {
      std::optional<std::string> answer = std::move(dialog_answer_);
      dialog_answer_.reset();
      return answer;
    }
  }
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(window_), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!start.folder.empty()) gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
    if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
  }
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    // Extensions come without a dot: "mp4" becomes the pattern "*.mp4".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(ff, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, ff);
  }
  std::optional<std::string> out;
  if (!exiting_) {
    open_choosers_.push_back(GTK_NATIVE_DIALOG(dlg));
    gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg));
    std::erase(open_choosers_, GTK_NATIVE_DIALOG(dlg));
    // The loop may have been asked to end while the chooser was open, so an accepted choice is
    // dropped then.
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

// The page's dialogs: message, ask, open (one file), save. Run after the
// message handler returns so the dialog's own loop never nests inside it.
void GtkShellImpl::dialog_command(const std::string& which, const json& args, std::function<void(Result<json>)> respond) {
  // Everything is captured by value because the message handler has returned by the time this
  // runs.
  post_to_main([this, which, args, respond] {
    auto filters_of = [&](const json& a) {
      // Missing or non-array filters give an empty list, and the chooser then shows no filter;
      // extensions that are not strings are left out.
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
      respond(json(ask(args.value("title", ""), args.value("message", ""))));
    } else if (which == "open") {
      bool folder = args.value("directory", false);
      auto p = run_chooser(folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                           filters_of(args), {});
      if (p) allow_path(*p);
      // The page receives null for a cancelled chooser, not an error.
      respond(p ? json(*p) : json(nullptr));
    } else if (which == "save") {
      auto p = run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, filters_of(args), args.value("defaultPath", ""));
      if (p) allow_path(*p);
      respond(p ? json(*p) : json(nullptr));
    } else {
      respond(fail(command_not_found("plugin:dialog|" + which)));
    }
  });
}

}  // namespace tovimar
