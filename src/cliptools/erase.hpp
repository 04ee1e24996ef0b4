#pragma once
// Erasing a rectangle from a stretch of a clip: the frames of the range are
// extracted as PNG files into a work folder of this run, each is repaired whole
// by an inpainting model (MI-GAN shape: image and mask in, image out, all 8-bit,
// planar RGB; mask 255 where a pixel is kept, 0 where it is filled) and the
// frames are encoded again with the source's sound of the same range into an MP4.
// Progress goes out as `erase-progress` {done, total, stage}.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cliptools/clip_tool_services.hpp"
#include "util/json_records.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// The region to fill, as fractions of the frame (left, top, width, height).
struct MaskRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

struct EraseRequest {
  std::string path;
  double start = 0;
  double end = 0;
  std::string out;
  MaskRect mask;
};

template <>
struct JsonReader<EraseRequest> {
  static Result<EraseRequest> read(const json& v);
};

inline constexpr std::string_view erase_progress_event = "erase-progress";
// The downloadable inpainting model.
inline constexpr std::string_view erase_model_id = "migan";

// W x H bytes: 255 everywhere but 0 over the rectangle (cut at the frame's edges).
std::vector<std::uint8_t> erase_mask(const MaskRect& rect, std::uint32_t width, std::uint32_t height);

// ffprobe's "r_frame_rate" text as frames per second; 30 when unreadable.
double parse_rate_text(std::string_view text);

// Space the extracted frames need at most: every frame of the range as raw RGB.
std::uint64_t extracted_frames_bytes(double duration, double fps, std::uint32_t width, std::uint32_t height);

// The whole command; answers `out` as given.
Result<std::string> erase_clip(const ClipToolServices& ctx, const EraseRequest& req);

}  // namespace tovimar
