#include "app/open_project.hpp"

#include <mutex>

#include "app/dispatcher.hpp"
#include "app/run.hpp"

namespace tovimar {

namespace {

std::mutex g_pending_mutex;
std::optional<std::string> g_pending;

}  // namespace

void focus_main_window(App& app) {
  app.shell().set_accessory(false);
  app.shell().focus_main_window();
}

void open_project(App& app, const std::string& id) {
  {
    std::lock_guard l(g_pending_mutex);
    g_pending = id;
  }
  focus_main_window(app);
  app.emit("open-project", json(id));
}

std::optional<std::string> take_pending_open() {
  std::lock_guard l(g_pending_mutex);
  return std::exchange(g_pending, std::nullopt);
}

void on_second_instance(App& app, const std::vector<std::string>& argv) {
  StartOptions o = parse_command_line(argv);
  if (o.open_project) open_project(app, *o.open_project);
  else if (!o.headless) focus_main_window(app);
  // "--headless" alone: a running process never changes mode.
}

void register_open_project_commands(CommandTable& t) {
  t.add({"take_pending_open", {}, Runs::main, [](CommandContext&) -> asio::awaitable<Result<json>> {
           auto id = take_pending_open();
           co_return id ? json(*id) : json(nullptr);
         }});
}

}  // namespace tovimar
