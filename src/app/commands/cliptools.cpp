// Clip tools of the editor: reframing a clip by tracking its subject, erasing a
// rectangle by inpainting.
#include "app/dispatcher.hpp"
#include "cliptools/erase.hpp"
#include "cliptools/reframe.hpp"
#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

ClipToolServices clip_tool_services(App& app) {
  ClipToolServices ctx;
  // A missing cache folder is stored as an error inside the context, so the command still starts
  // and the clip tool receives the reason.
  if (auto cache = cache_dir()) ctx.cache_dir = *cache;
  else ctx.cache_dir = fail("cannot determine the application cache folder");
  ctx.emit = app.event_sink();
  return ctx;
}

}  // namespace

void register_clip_tool_commands(CommandTable& t) {
  t.add({"reframe_clip", {"req"}, Runs::task, [](CommandContext& c) -> asio::awaitable<Result<json>> {
           auto req = c.arg<ReframeRequest>("req");
           // The work owns its request and services, but the event sink inside refers to the App,
           // which must therefore outlive the work. TRY ends the lambda early with the tool's
           // error, which becomes the command's answer.
           auto work = [ctx = clip_tool_services(c.app()), req = std::move(req)]() -> Result<json> {
             return reframe_result_json(TRY(reframe_clip(ctx, req)));
           };
           co_return co_await run_blocking(work);
         }});
  t.add({"erase_clip", {"req"}, Runs::task, [](CommandContext& c) -> asio::awaitable<Result<json>> {
           auto req = c.arg<EraseRequest>("req");
           auto work = [ctx = clip_tool_services(c.app()), req = std::move(req)]() -> Result<json> {
             // The value of erase_clip converts to JSON directly, with no writer of its own.
             return json(TRY(erase_clip(ctx, req)));
           };
           co_return co_await run_blocking(work);
         }});
}

}  // namespace tovimar
