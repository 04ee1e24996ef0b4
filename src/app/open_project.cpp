/*
 * Brings the main window forward and gives project ids to the interface in two ways: as an event,
 * and as a stored id that take_pending_open hands out.
 */
#include "app/open_project.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/run.hpp"

namespace tovimar {

void focus_main_window(App& app) {
  app.shell().set_accessory(false);
  app.shell().focus_main_window();
}

void open_project(App& app, const std::string& id) {
  // Stored before the event goes out, so a page that is not listening yet can still fetch the id.
  app.state().pending_open.put(id);
  focus_main_window(app);
  app.emit("open-project", json(id));
}

void on_second_instance(App& app, const std::vector<std::string>& argv) {
  StartOptions o = parse_command_line(argv);
  // A project id wins even when --headless is given beside it.
  if (o.open_project) open_project(app, *o.open_project);
  else if (!o.headless) focus_main_window(app);
  // "--headless" alone: a running process never changes mode.
}

void register_open_project_commands(CommandTable& t) {
  t.add({"take_pending_open", {}, Runs::main, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto id = ctx.state().pending_open.take();
           co_return id ? json(*id) : json(nullptr);
         }});
}

}  // namespace tovimar
