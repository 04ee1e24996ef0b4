#pragma once
// The MP4 render of a timeline with ffmpeg. A timeline of up to kClipsPerRun
// clips is made in one run (editing/single_run.hpp). A longer one is made in
// parts of at most that many clips, each one run ending on the film's frame
// grid with its sound exactly as long as its pictures (uncompressed), and the
// parts joined by the final run without encoding the picture again, which also
// mixes the background track and narration. When a run fails the render goes
// clip by clip: parts of one clip each, then the final run, which also burns in
// the subtitles. Either way the film is the same: its length, streams,
// subtitles and mix.
// Everything happens in a work folder of its own, removed on every path.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "editing/export_request.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct RenderContext {
  // The application cache folder; the work folder is made in its "export".
  std::optional<fs::path> cache_dir;
  // Receives each `export-progress` payload: done, total, stage and render_id.
  std::function<void(const nlohmann::json&)> emit_progress;
  // Names the work folder and every progress payload of this render.
  std::string render_id;
  // Parts (or clips, clip by clip) made at once; 0 picks a number from the
  // processor count.
  unsigned parallel_segments = 0;
  // Every clip made in a part of its own even when the whole film could be
  // made in one run or in parts.
  bool clip_by_clip = false;
};

struct RenderOutcome {
  std::string out;  // the request's `out`, unchanged
  // Set when burning in the subtitles failed and the film was rendered without them.
  std::optional<std::string> warning;
};

// "<process id>-<counter>": unique within and across processes.
std::string next_render_id();

// Blocks until the render ends (run it on the blocking pool).
Result<RenderOutcome> compose_export(const ExportRequest& req, const RenderContext& ctx);

// The `export-progress` payload.
nlohmann::json export_progress_payload(std::string_view stage, std::size_t done, std::size_t total,
                                       std::string_view render_id);

}  // namespace tovimar
