#pragma once
// The moving crop of a reframed clip as an ffmpeg video filter: a crop window of
// fixed even size whose x and y offsets follow the keyframes (held before the
// first, linear between, held after the last), scaled to the output frame.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "editing/export_request.hpp"
#include "editing/timeline.hpp"
#include "media/tools.hpp"

namespace tovimar {

// One offset of one axis: seconds from the clip's in-point, whole pixels.
struct OffsetKey {
  double t = 0;
  double v = 0;
};

// A crop window in source pixels with the offset tracks of both axes.
struct CropWindow {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<OffsetKey> x;
  std::vector<OffsetKey> y;
};

// `wanted` rounded, clamped to 2..limit and made even by lowering (limit >= 2).
std::int64_t even_crop_size(std::uint32_t limit, double wanted);

// ffmpeg's per-frame expression for one axis ("656.0", or nested if(lt(t,..)) steps).
// Keys closer than a microsecond to the last kept one are dropped; they are not sorted.
std::string crop_expression(const std::vector<OffsetKey>& keys);

// The window for a source of `source_w` x `source_h` pixels, or nothing when the
// reframe has no effect (no keyframes, both crop fractions >= 0.999) or the source
// is too small to crop (under 2 pixels on a side).
std::optional<CropWindow> crop_window(const ClipReframe& reframe, std::uint32_t source_w, std::uint32_t source_h);

// "crop=...,scale=W:H,setsar=1,fps=..,format=yuv420p" for a window.
std::string crop_filter_text(const CropWindow& window, FrameSize out, double fps);

// The whole rule for one clip: the filter when the clip has a reframe that applies
// and its source's probe gave a size; nothing when the clip is to be letterboxed.
std::optional<std::string> reframe_filter(const std::optional<ClipReframe>& reframe,
                                          const std::optional<MediaProbe>& source, FrameSize out, double fps);

}  // namespace tovimar
