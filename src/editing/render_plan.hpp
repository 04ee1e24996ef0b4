#pragma once
// How a render places each clip of its timeline: the probe, still or moving,
// whether it keeps its own sound, its in-point and length, and the filter that
// shapes its picture to the frame.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "editing/export_request.hpp"
#include "editing/timeline.hpp"
#include "media/tools.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct ClipPlan {
  const ExportClip* clip = nullptr;
  std::optional<MediaProbe> probe;
  bool still = false;
  bool own_sound = false;
  double start = 0;   // in-point, clamped to the source
  double length = 0;  // seconds on the timeline
};

struct TimelinePlan {
  std::vector<ClipPlan> clips;
  double fps = 0;
  // The timeline's length: the clips' lengths added up.
  double length() const;
  // Where each clip starts on the timeline.
  std::vector<double> starts() const;
};

// Each clip probed and placed; the timeline's rate from the probes. A clip that
// starts after its source ends is refused.
Result<TimelinePlan> plan_timeline(const ExportRequest& req);

// The clip's picture at the frame size and rate: its reframe crop when one
// applies, else letterboxed; always ending in square pixels and yuv420p.
std::string clip_video_filter(const ClipPlan& p, FrameSize frame, double fps);

}  // namespace tovimar
