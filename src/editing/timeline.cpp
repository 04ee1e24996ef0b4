/*
 * Settles the shape and rate of the film: the frame size from an aspect name and short side, and
 * the frame rate from the first clip in order with a usable one, else 30.
 */
#include "editing/timeline.hpp"

#include <algorithm>
#include <cmath>

#include "editing/numbers.hpp"

namespace tovimar {

std::uint32_t clamp_resolution(std::uint32_t resolution) { return std::clamp<std::uint32_t>(resolution, 240, 4320); }

FrameSize output_geometry(std::string_view aspect, std::uint32_t short_side) {
  auto long_side = static_cast<std::uint32_t>(round_i64(short_side * 16.0 / 9.0));
  if (long_side % 2 == 1) ++long_side;  // even for the encoder, rounded up: 480 gives 854
  if (aspect == "9:16") return {short_side, long_side};
  if (aspect == "1:1") return {short_side, short_side};
  // Any aspect other than the two above gets the wide frame, so 1080 gives 1920 by 1080.
  return {long_side, short_side};
}

// A failed probe is not taken for a still; only a probe that reports no duration is.
bool is_still(const std::optional<MediaProbe>& probe) { return probe && !probe->duration; }

namespace {

// The rate a moving clip's probe gives the timeline, when it gives a usable one.
std::optional<double> usable_rate(const std::optional<MediaProbe>& p) {
  if (!p || !p->duration || !p->frame_rate) return std::nullopt;
  double r = *p->frame_rate;
  if (!std::isfinite(r) || r < 1 || r > 240) return std::nullopt;
  // Rounded to thousandths, so 30000/1001 becomes 29.97.
  return static_cast<double>(round_i64(r * 1000)) / 1000;
}

}  // namespace

double timeline_fps_of(const std::vector<std::optional<MediaProbe>>& probes) {
  for (const auto& p : probes)
    if (auto r = usable_rate(p)) return *r;
  return 30;
}

// Probes the files itself, one at a time, and stops at the first usable rate.
double timeline_fps(const std::vector<ExportClip>& clips) {
  for (const auto& c : clips)
    if (auto r = usable_rate(probe_media(c.path))) return *r;
  return 30;
}

}  // namespace tovimar
