/*
 * Takes a command from its name to its one answer. dispatch_command looks the name up and either
 * queues the invocation on the main queue or spawns it on the executor; there invoke runs the body
 * through run_body, which turns exceptions into error answers, and hands the result to the
 * responder. The call_command functions wrap this in a promise and block until the answer is
 * there. The table is built on first use from the register functions and not changed afterwards,
 * which matters because running commands keep pointers into it.
 */
#include "app/dispatcher.hpp"
#include "app/open_project.hpp"

#include <future>

#include "log/log.hpp"
#include "util/json_write.hpp"

namespace tovimar {

void CommandTable::add(CommandSpec spec) {
  // find returns the first match, so a second command of the same name could never be reached;
  // throwing shows the mistake as soon as the table is built.
  if (find(spec.name)) throw std::logic_error("command registered twice: " + spec.name);
  specs_.push_back(std::move(spec));
}

// The pointer leads into the vector and can be invalidated by a later add, so a table must be
// complete before commands are dispatched from it. Null means an unknown name.
const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& s : specs_)
    if (s.name == name) return &s;
  return nullptr;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

namespace {

// Runs one command body: argument errors become the invalid-args text; an escaping
// exception is a panic (logged) whose message becomes the answer.
asio::awaitable<Result<json>> run_body(App& app, const CommandSpec& spec, const json& args) {
  // The context only refers to the name and arguments, so both must outlive the body; invoke holds
  // the arguments for that long.
  CommandContext ctx(app, spec.name, args);
  std::exception_ptr panic;
  try {
    // Awaiting inside the try is what brings exceptions thrown after a suspension to the handlers
    // below, not only those thrown before the first one.
    co_return co_await spec.body(ctx);
  } catch (const InvalidArgument& e) {
    // This handler comes before the catch-all, so a refused argument is answered without being
    // logged as a panic.
    co_return fail(invalid_args(e.key, spec.name, e.detail));
  } catch (...) {
    panic = std::current_exception();
  }
  log_panic(panic_description(panic));
  try {
    // Thrown again only to learn its type: a std::exception gives its own message, anything else a
    // general text with the command's name.
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  } catch (...) {
    co_return fail(fmt::format("command {} failed", spec.name));
  }
}

// One invocation from start to answer. The responder is called exactly once.
asio::awaitable<void> invoke(App& app, const CommandSpec& spec, std::shared_ptr<json> args, Responder respond) {
  // `args` is a shared pointer held by this frame, which keeps the JSON alive while the body reads
  // it by reference.
  Result<json> answer = co_await run_body(app, spec, *args);
  try {
    respond(std::move(answer));
  } catch (...) {
    log_panic(panic_description(std::current_exception()));
  }
}

}  // namespace

bool dispatch_command(App& app, const CommandTable& table, std::string_view name, json args, Responder respond) {
  const CommandSpec* spec = table.find(name);
  if (!spec) return false;
  auto shared_args = std::make_shared<json>(std::move(args));
  if (spec->runs == Runs::main) {
    app.main_queue().push([&app, spec, shared_args, respond = std::move(respond)]() -> asio::awaitable<void> {
      // The closure is no coroutine itself: it copies the pointer and responder into invoke's
      // frame, so the command does not depend on the closure once it has started.
      return invoke(app, *spec, shared_args, respond);
    });
  } else {
    asio::co_spawn(app.executor(), invoke(app, *spec, shared_args, std::move(respond)), asio::detached);
  }
  return true;
}

bool dispatch_command(App& app, std::string_view name, json args, Responder respond) {
  return dispatch_command(app, command_table(), name, std::move(args), std::move(respond));
}

static Result<json> call_command_written(App& app, const CommandTable& table, std::string_view name, json args) {
  // Shared because a Responder is a std::function and must be copyable, while a promise can only
  // be moved.
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto future = promise->get_future();
  if (!dispatch_command(app, table, name, std::move(args),
                        [promise](Result<json> r) { promise->set_value(std::move(r)); }))
    return fail(command_not_found(name));
  // Blocks the calling thread until the responder has set the value.
  return future.get();
}

Result<json> call_command(App& app, const CommandTable& table, std::string_view name, json args) {
  auto answer = call_command_written(app, table, name, std::move(args));
  if (!answer) return answer;
  return answer_value(*answer);
}

Result<json> call_command(App& app, std::string_view name, json args) {
  return call_command(app, command_table(), name, std::move(args));
}

Result<std::string> call_command_text(App& app, std::string_view name, json args) {
  auto answer = call_command_written(app, command_table(), name, std::move(args));
  if (!answer) return fail(answer.error());
  return answer_text(*answer);
}

const CommandTable& command_table() {
  // Initialised once, even with several threads calling, and kept until the program ends, so the
  // spec pointers held by running commands stay valid.
  static const CommandTable table = [] {
    CommandTable t;
    register_app_commands(t);
    register_state_commands(t);
    register_open_project_commands(t);
    register_models_commands(t);
    register_scan_commands(t);
    register_shell_commands(t);
    register_update_commands(t);
    register_bench_commands(t);
    register_library_commands(t);
    register_search_commands(t);
    register_classify_commands(t);
    register_project_commands(t);
    register_export_commands(t);
    register_proxy_commands(t);
    register_beat_commands(t);
    register_clip_tool_commands(t);
    register_narration_commands(t);
    register_share_commands(t);
    register_places_commands(t);
    register_people_commands(t);
    return t;
  }();
  return table;
}

}  // namespace tovimar
