#pragma once
// What a render and a timeline file derive from the clips: the frame size from
// the aspect and the short side, and the frame rate from the first moving clip.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "editing/export_request.hpp"
#include "media/tools.hpp"

namespace tovimar {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The short side clamped to 240..4320.
std::uint32_t clamp_resolution(std::uint32_t resolution);

// Long side = round(short * 16 / 9), lowered to an even number; "9:16" portrait, "1:1" square,
// every other aspect text landscape. `short_side` is used as given.
FrameSize output_geometry(std::string_view aspect, std::uint32_t short_side);

// A still: the probe worked but reports no positive duration, or the file is a
// picture format (an image codec in an image container).
bool is_still(const std::optional<MediaProbe>& probe);

// The rate of the first moving clip whose probe reports one from 1 to 240,
// rounded to three decimals; 30 when no clip does.
double timeline_fps(const std::vector<ExportClip>& clips);
// The same from probes already made (one per clip, in order).
double timeline_fps_of(const std::vector<std::optional<MediaProbe>>& probes);

}  // namespace tovimar
