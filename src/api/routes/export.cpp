#include "api/routes/export.hpp"

#include "api/jobs.hpp"
#include "api/tray_status.hpp"
#include "app/app.hpp"
#include "editing/render.hpp"
#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"

namespace tovimar {

boost::asio::awaitable<void> export_task(App& app, std::string job_id, ExportRequest req) {
  std::string render_id = next_render_id();
  ListenerId listener = app.listen("export-progress", export_progress_listener(app, job_id, render_id));
  RenderContext ctx{cache_dir(), [&app](const json& payload) { app.emit("export-progress", payload); }, render_id};
  auto outcome = co_await run_blocking([&req, &ctx] { return compose_export(req, ctx); });
  app.unlisten(listener);
  set_tray_status(app, "Idle");
  if (outcome) {
    json result = {{"path", outcome->out}};
    if (outcome->warning) result["warning"] = *outcome->warning;
    finish_job(job_id, std::move(result));
  } else {
    finish_job(job_id, std::unexpected(outcome.error()));
  }
  // Finished first: a client woken by the event finds the job's outcome.
  app.emit("export-finished", json(nullptr));
}

}  // namespace tovimar
