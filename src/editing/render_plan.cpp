/*
 * Turns an export request into a timeline plan and writes the filter that shapes each clip's
 * picture. Clips are probed in parallel, then placed in order, and their probes settle the frame
 * rate. Positions are running sums of the lengths, so clips lie end to end without gaps.
 */
#include "editing/render_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "editing/crop_filter.hpp"
#include "editing/numbers.hpp"
#include "util/media_runs.hpp"
#include "util/parallel.hpp"

namespace tovimar {

double TimelinePlan::length() const {
  double total = 0;
  for (const auto& c : clips) total += c.length;
  return total;
}

std::vector<double> TimelinePlan::starts() const {
  std::vector<double> at;
  double t = 0;
  for (const auto& c : clips) {
    at.push_back(t);
    t += c.length;
  }
  return at;
}

Result<TimelinePlan> plan_timeline(const ExportRequest& req) {
  TimelinePlan plan;
  // Sized before the workers start: each one writes only its own element, so the vector never
  // grows under them.
  plan.clips.resize(req.clips.size());
  // The probes go on at once, as many as the media run gate lets through.
  for_each_parallel(plan.clips.size(), media_runs_at_once(), [&](std::size_t i) {
    ClipPlan& p = plan.clips[i];
    // Points into the request, which must therefore outlive the plan.
    p.clip = &req.clips[i];
    p.probe = probe_media(p.clip->path);
    p.still = is_still(p.probe);
    p.own_sound = !p.still && req.keep_source_audio && has_audio_stream(p.clip->path);
  });
  // A second pass in timeline order, so the first bad clip in that order is reported, whichever
  // probe ended first.
  std::vector<std::optional<MediaProbe>> probes;
  for (ClipPlan& p : plan.clips) {
    p.length = clip_length(*p.clip);
    p.start = std::max(p.clip->start, 0.0);
    // Equality is refused too: starting at 10 s in a 10 s source leaves nothing to show. Without a
    // probe or its duration there is nothing to compare.
    if (!p.still && p.probe && p.probe->duration && p.start >= *p.probe->duration)
      return fail(fmt::format("处理切片失败 {}：the clip starts at {}s, after the end of the source ({}s)",
                              p.clip->path, fixed(p.clip->start, 3), fixed(*p.probe->duration, 3)));
    probes.push_back(p.probe);
  }
  plan.fps = timeline_fps_of(probes);
  return plan;
}

std::string clip_video_filter(const ClipPlan& p, FrameSize frame, double fps) {
  return reframe_filter(p.clip->reframe, p.probe, frame, fps)
      .value_or(fmt::format("scale={0}:{1}:force_original_aspect_ratio=decrease,"
                            "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2,setsar=1,fps={2},format=yuv420p",
                            frame.width, frame.height, fps_text(fps)));
}

}  // namespace tovimar
