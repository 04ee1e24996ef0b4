// Playback proxies for sources the web view cannot play.
#include "app/dispatcher.hpp"
#include "editing/proxy.hpp"
#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"

namespace tovimar {

void register_proxy_commands(CommandTable& t) {
  t.add({"preview_proxy", {"path"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto path = ctx.arg<std::string>("path");
           App& app = ctx.app();
           auto convert = [&app, path]() -> Result<json> {
             // The cache folder starts as an error and is replaced when the platform gives one.
             // The result goes to convert() as it is, so a missing folder does not end the command
             // at this point.
             Result<fs::path> cache = fail("Could not determine the cache folder");
             if (auto dir = cache_dir()) cache = *dir;
             // Progress reaches the interface as events while the command is still pending; the
             // answer itself is only the path of the proxy.
             auto progress = [&app](const json& payload) { app.emit("preview-progress", payload); };
             auto proxy = TRY(app.state().proxies.convert(path, cache, progress));
             return json(proxy.string());
           };
           co_return co_await run_blocking(convert);
         }});
  // Runs on the main queue, while the conversion is a task, so a cancel does not have to wait for
  // the conversion to end.
  t.add({"cancel_preview", {"path"}, Runs::main, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto path = ctx.arg<std::string>("path");
           ctx.state().proxies.cancel(path);
           co_return json(nullptr);
         }});
}

}  // namespace tovimar
