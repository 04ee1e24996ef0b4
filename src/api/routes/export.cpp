#include "api/routes/export.hpp"

#include "api/jobs.hpp"
#include "api/tray_status.hpp"
#include "editing/render.hpp"
#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"

namespace tovimar {

boost::asio::awaitable<void> export_task(App& app, ExportJobEvents events, std::string job_id, ExportRequest req) {
  std::string render_id = next_render_id();
  auto listener = events.listen("export-progress", export_progress_listener(app, job_id, render_id));
  RenderContext ctx{cache_dir(), [&events](const json& payload) { events.emit("export-progress", payload); }, render_id};
  auto work = [&req, &ctx] { return compose_export(req, ctx); };
  auto outcome = co_await run_blocking(work);
  events.unlisten(listener);
  set_tray_status(app, "Idle");
  if (outcome) {
    json result = {{"path", outcome->out}};
    if (outcome->warning) result["warning"] = *outcome->warning;
    finish_job(job_id, std::move(result));
  } else {
    finish_job(job_id, std::unexpected(outcome.error()));
  }
  // Finished first: a client woken by the event finds the job's outcome.
  events.emit("export-finished", json(nullptr));
}

}  // namespace tovimar
