#include "app/dispatcher.hpp"

#include <future>

#include "applog/log.hpp"

namespace tovimar {

void CommandTable::add(CommandSpec spec) {
  if (find(spec.name)) throw std::logic_error("command registered twice: " + spec.name);
  specs_.push_back(std::move(spec));
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& s : specs_)
    if (s.name == name) return &s;
  return nullptr;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

asio::awaitable<Result<json>> run_wrapper(App& app, const CommandSpec& spec, const json& args) {
  CommandContext ctx(app, spec.name, args);
  try {
    co_return co_await spec.body(ctx);
  } catch (const InvalidArgument& e) {
    co_return fail(fmt::format("invalid args `{}` for command `{}`: {}", e.key, spec.name, e.detail));
  } catch (const std::exception& e) {
    log_panic(fmt::format("command {} failed:\n{}", spec.name, e.what()));
    co_return fail(e.what());
  } catch (...) {
    log_panic(fmt::format("command {} failed", spec.name));
    co_return fail(fmt::format("command {} failed", spec.name));
  }
}

}  // namespace

bool dispatch_command(App& app, std::string_view name, json args, Responder respond) {
  const CommandSpec* spec = command_table().find(name);
  if (!spec) return false;
  auto shared_args = std::make_shared<json>(std::move(args));
  if (spec->runs == Runs::main) {
    app.main_queue().push([&app, spec, shared_args, respond]() -> asio::awaitable<void> {
      respond(co_await run_wrapper(app, *spec, *shared_args));
    });
  } else {
    asio::co_spawn(
        app.executor(),
        [&app, spec, shared_args, respond]() -> asio::awaitable<void> {
          respond(co_await run_wrapper(app, *spec, *shared_args));
        },
        asio::detached);
  }
  return true;
}

Result<json> call_command(App& app, std::string_view name, json args) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto future = promise->get_future();
  if (!dispatch_command(app, name, std::move(args), [promise](Result<json> r) { promise->set_value(std::move(r)); }))
    return fail(command_not_found(name));
  return future.get();
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_app_commands(t);
    register_state_commands(t);
    register_scan_commands(t);
    return t;
  }();
  return table;
}

}  // namespace tovimar
