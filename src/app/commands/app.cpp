/*
 * Registers app_ready, which takes no arguments and answers a fixed text.
 */
#include "app/dispatcher.hpp"

namespace tovimar {

void register_app_commands(CommandTable& t) {
  t.add({"app_ready", {}, Runs::main, [](CommandContext&) -> asio::awaitable<Result<json>> {
           co_return json("Tovimar backend ready");
         }});
}

}  // namespace tovimar
