#pragma once
// Reframing one clip to another aspect ratio: the crop's size as fractions of the
// source frame and keyframes that move its centre with the subject track
// (cliptools/subject_track), smoothed, nudged by the user's offsets, kept inside
// the frame and thinned. The answer becomes the clip's reframe in export requests.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cliptools/clip_tool_services.hpp"
#include "editing/export_request.hpp"
#include "util/json_records.hpp"
#include "util/result.hpp"

namespace tovimar {

struct ReframeRequest {
  std::string path;
  double start = 0;
  double end = 0;
  std::string aspect;         // "16:9", "9:16", "1:1" or any "w:h"
  std::string mode = "auto";  // "lock" holds one position; anything else follows
  double offset = 0;          // -1 (left) .. 1 (right)
  double offset_y = 0;        // `offsetY`: -1 (up) .. 1 (down)
};

template <>
struct JsonReader<ReframeRequest> {
  static Result<ReframeRequest> read(const json& v);
};

struct ReframeResult {
  std::vector<ReframeKey> keyframes;
  double crop_w = 1;
  double crop_h = 1;
  std::string source;  // "none", "auto" or "center"
  std::size_t frames = 0;
  std::size_t tracked = 0;
};

json reframe_result_json(const ReframeResult& result);

// Width over height of an "w:h" text; 16/9 for anything unreadable.
double target_ratio(std::string_view aspect);

struct CropFractions {
  double w = 1;
  double h = 1;
  bool operator==(const CropFractions&) const = default;
};
// The crop of a source of ratio `source` for a target of ratio `target`.
CropFractions crop_fractions(double source, double target);

// The crop centre kept inside the frame; 0.5 when the crop spans the whole side.
double clamp_center(double v, double fraction);

// Eases toward each value (35 % per step, at most 0.13), ignoring moves under 0.035.
std::vector<double> smooth_track(const std::vector<double>& values);

// Drops keyframes that hardly move and keeps at most 120.
std::vector<ReframeKey> thin_keyframes(std::vector<ReframeKey> keys);

// The whole command. Errors: "源文件不存在", and those of the subject track.
Result<ReframeResult> reframe_clip(const ClipToolServices& ctx, const ReframeRequest& req);

}  // namespace tovimar
