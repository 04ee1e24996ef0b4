// The sharing panel's commands: read the sharing status, change the switch,
// port or access code, or draw a new code. Each answers the status.
#include <cstdint>
#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "share/server.hpp"

namespace tovimar {

namespace {

// Passes an error on unchanged. A status is written to text and parsed again, which gives the
// dispatcher's own json type whatever type share_status_json returns.
Result<json> status_answer(Result<share::ShareStatus> status) {
  if (!status) return fail(status.error());
  return json::parse(share::share_status_json(*status).dump());
}

}  // namespace

void register_share_commands(CommandTable& t) {
  t.add({"share_status", {}, Runs::main, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           co_return status_answer(ctx.app().share_server().current_status());
         }});
  t.add({"share_update", {"enabled", "port", "code"}, Runs::task,
         [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           // Each setting is empty when its key is missing or null. With {"port": 8080} only the
           // port holds a value, and `enabled` and `code` reach apply() as empty optionals. A
           // value of the wrong type is refused before apply() is called.
           auto enabled = ctx.opt<bool>("enabled");
           auto port = ctx.opt<std::uint16_t>("port");
           auto code = ctx.opt<std::string>("code");
           auto applying = ctx.app().share_server().apply(enabled, port, std::move(code));
           auto status = co_await std::move(applying);
           co_return status_answer(std::move(status));
         }});
  t.add({"share_new_code", {}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           // Drawing a code answers with the whole status, as the other two commands do, so the
           // panel can redraw from any of the three answers.
           auto drawing = ctx.app().share_server().new_code();
           auto status = co_await std::move(drawing);
           co_return status_answer(std::move(status));
         }});
}

}  // namespace tovimar
