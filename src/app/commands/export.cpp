// Exports of the editor's timeline: an MP4 render, or a file for an editing application.
#include "app/dispatcher.hpp"
#include "editing/nle.hpp"
#include "editing/render.hpp"
#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

using Reply = asio::awaitable<Result<json>>;

}  // namespace

void register_export_commands(CommandTable& t) {
  t.add({"export_timeline", {"req"}, Runs::task, [](CommandContext& ctx) -> Reply {
           auto req = ctx.arg<ExportRequest>("req");
           App& app = ctx.app();
           // Progress goes through App::emit, so the application's own listeners hear it as well
           // as the page.
           RenderContext render{cache_dir(), [&app](const json& payload) { app.emit("export-progress", payload); },
                                next_render_id()};
           // The work borrows req and render, which live in this coroutine's frame; it has to be
           // awaited here, not detached.
           auto work = [&req, &render] { return compose_export(req, render); };
           auto outcome = co_await run_blocking(work);
           if (!outcome) co_return fail(outcome.error());
           co_return json(outcome->out);
         }});
  // Unlike the render, this is a main command, run one at a time in dispatch order, though the
  // writing itself still goes through run_blocking.
  t.add({"export_nle", {"req"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto req = ctx.arg<NleRequest>("req");
           auto work = [&req] { return write_nle(req); };
           auto written = co_await run_blocking(work);
           if (!written) co_return fail(written.error());
           co_return json(*written);
         }});
}

}  // namespace tovimar
