/*
 * Starts desktop programs as child processes and asks the file manager over D-Bus to select a
 * file. Revealing a file tries the bus first; any failure there is logged and leads to xdg-open on
 * the parent folder. The bus call blocks its caller until a reply or the timeout, while a launch
 * returns once the child is spawned.
 */
#include "platform/desktop_open.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gio/gio.h>

#include "log/log.hpp"

extern char** environ;

namespace tovimar {

namespace {

constexpr std::string_view desktop_open_log_target = "tovimar_lib::platform::desktop";

// How long the file manager may take to answer ShowItems.
constexpr int show_items_timeout_ms = 5000;

}  // namespace

Status launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("nothing to start");
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sockets and files of the running application stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // The spawn call returns its error number directly, so rc and not errno is turned into text.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::strerror(rc));
  // Without a wait the ended child would stay a zombie while the application runs. The pid is
  // captured by value because this function returns before the thread is done.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Status open_with_default_app(const std::string& target) { return launch_detached({"xdg-open", target}); }

namespace {

Status show_items(const fs::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(text);
  }
  // A relative path has no file URI and fails here.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not a file name";
    g_clear_error(&error);
    g_object_unref(bus);
    return fail(text);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  // The builder holds its own copy of the string.
  g_free(uri);
  // The call takes over the floating argument tuple, which consumed the builder, so neither is
  // freed here, even on failure.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

Status reveal_in_file_manager(const fs::path& path) {
  auto shown = show_items(path);
  if (shown) return {};
  log_info(desktop_open_log_target, "file manager did not show {}: {}; opening its folder", path.string(), shown.error());
  return open_with_default_app(path.parent_path().string());
}

}  // namespace tovimar
