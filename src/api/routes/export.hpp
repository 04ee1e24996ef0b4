#pragma once
// The export job of the local API: a render that runs in the background and
// reports through its job.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "editing/export_request.hpp"

namespace tovimar {

class App;

// Renders `req` for the job `job_id`: the job's progress and the status line follow
// this render's progress; at the end the status line returns to idle, the job is
// finished (result {"path": out}, with "warning" when the subtitles could not be
// burnt in; or the render's error) and then `export-finished` is announced.
boost::asio::awaitable<void> export_task(App& app, std::string job_id, ExportRequest req);

}  // namespace tovimar
