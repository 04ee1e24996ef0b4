#pragma once
// The command layer: one table from command name to body. Main-thread commands
// run one at a time in dispatch order on a serial executor; task commands run
// concurrently on the runtime. Every invocation is answered exactly once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "util/json_records.hpp"
#include "util/result.hpp"

namespace tovimar {

enum class Runs { main, task };

// Thrown by CommandContext when an argument is missing or cannot be converted;
// the wrapper turns it into "invalid args `{key}` for command `{name}`: {detail}".
struct InvalidArgument {
  std::string key;
  std::string detail;
};

class CommandContext {
 public:
  CommandContext(App& app, std::string_view name, const json& args) : app_(app), name_(name), args_(args) {}

  App& app() { return app_; }
  AppState& state() { return app_.state(); }
  std::string_view name() const { return name_; }
  const json& args() const { return args_; }

  // A required argument.
  template <class T>
  T arg(std::string_view key) const {
    auto it = args_.is_object() ? args_.find(key) : args_.end();
    if (!args_.is_object() || it == args_.end())
      throw InvalidArgument{std::string(key), fmt::format("command {} missing required key {}", name_, key)};
    auto r = read_json<T>(*it);
    if (!r) throw InvalidArgument{std::string(key), r.error()};
    return std::move(*r);
  }

  // An optional argument: absent when the member is missing or null.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    if (!args_.is_object()) return std::nullopt;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    auto r = read_json<T>(*it);
    if (!r) throw InvalidArgument{std::string(key), r.error()};
    return std::move(*r);
  }

 private:
  App& app_;
  std::string_view name_;
  const json& args_;
};

using CommandBody = std::function<asio::awaitable<Result<json>>(CommandContext&)>;

struct CommandSpec {
  std::string name;
  std::vector<std::string> keys;  // as the interface sends them ("state" is the application state)
  Runs runs;
  CommandBody body;
};

class CommandTable {
 public:
  void add(CommandSpec spec);
  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& all() const { return specs_; }

 private:
  std::vector<CommandSpec> specs_;
};

// The table of every command the application knows (built once).
const CommandTable& command_table();

// Each subsystem adds its commands here (called once by command_table()).
void register_app_commands(CommandTable& table);
void register_state_commands(CommandTable& table);
void register_models_commands(CommandTable& table);
void register_scan_commands(CommandTable& table);
void register_shell_commands(CommandTable& table);
void register_update_commands(CommandTable& table);
void register_bench_commands(CommandTable& table);
void register_library_commands(CommandTable& table);
void register_search_commands(CommandTable& table);
void register_classify_commands(CommandTable& table);
void register_project_commands(CommandTable& table);
void register_export_commands(CommandTable& table);
void register_proxy_commands(CommandTable& table);
void register_beat_commands(CommandTable& table);
void register_clip_tool_commands(CommandTable& table);
void register_narration_commands(CommandTable& table);
void register_share_commands(CommandTable& table);
void register_places_commands(CommandTable& table);
void register_people_commands(CommandTable& table);

using Responder = std::function<void(Result<json>)>;

// Handles one invocation. Returns false, without answering, for an unknown name (the
// caller answers command_not_found). Otherwise the responder gets exactly one answer:
// main-thread commands are queued in dispatch order and run one at a time, task
// commands start at once on the runtime. Bodies read all their arguments before they
// change anything, so a refused argument leaves everything as it was.
bool dispatch_command(App& app, std::string_view name, json args, Responder respond);
// The same over another table (tests).
bool dispatch_command(App& app, const CommandTable& table, std::string_view name, json args, Responder respond);

// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// Dispatches and waits for the answer as a value (tests and tools; never call from a
// runtime thread).
Result<json> call_command(App& app, std::string_view name, json args);
Result<json> call_command(App& app, const CommandTable& table, std::string_view name, json args);
// The same, as the text the page receives.
Result<std::string> call_command_text(App& app, std::string_view name, json args);

}  // namespace tovimar
