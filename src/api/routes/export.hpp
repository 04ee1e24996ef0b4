#pragma once
// The export job of the local API: a render that runs in the background and
// reports through its job.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "editing/export_request.hpp"

namespace tovimar {

class App;

// The application's event bus as the job uses it.
struct ExportJobEvents {
  std::function<std::uint64_t(std::string_view event, std::function<void(const std::string&)> handler)> listen;
  std::function<void(std::uint64_t id)> unlisten;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
};

// Renders `req` for the job `job_id`: the job's progress and the status line follow
// this render's progress; at the end the status line returns to idle, the job is
// finished (result {"path": out}, with "warning" when the subtitles could not be
// burnt in; or the render's error) and then `export-finished` is announced.
boost::asio::awaitable<void> export_task(App& app, ExportJobEvents events, std::string job_id, ExportRequest req);

}  // namespace tovimar
