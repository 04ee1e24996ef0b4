#pragma once
// Where the subject of a picture is over a time window of a video: the window is
// sampled at five frames per second by ffmpeg, each frame goes through a
// YOLOX-style person detector, and each frame's detections become one subject
// point (the weighted centre of the people in it, lifted toward their heads).
// Tracks that found something are cached per file version and window in the
// cache folder's `reframe`. Progress goes out as `reframe-progress`
// {done, total, stage}.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cliptools/clip_tool_services.hpp"
#include "embedder/image_prep.hpp"
#include "inference/box_suppression.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct RoiSample {
  double t = 0;     // seconds from the window's start
  double cx = 0.5;  // fractions of the frame
  double cy = 0.5;
  double conf = 0;  // 0: nothing found (the point is then the centre)
  bool operator==(const RoiSample&) const = default;
};

struct RoiTrack {
  std::uint32_t ver = 1;
  std::vector<RoiSample> samples;
  bool operator==(const RoiTrack&) const = default;
};

inline constexpr int subject_samples_per_second = 5;
inline constexpr std::string_view reframe_progress_event = "reframe-progress";
// The downloadable subject detector.
inline constexpr std::string_view track_model_id = "yolox";

// Compact JSON {"ver":..,"samples":[{"t","cx","cy","conf"},..]}.
std::string write_roi_track(const RoiTrack& track);
// The same back; each sample may also be an array [t, cx, cy, conf].
Result<RoiTrack> parse_roi_track(std::string_view text);

// The cache file of a window: `<cache>/reframe/<16 hex digits>.json`, the digits a
// SipHash-1-3 of the path, its modification second, the window's start and end in
// milliseconds, the sampling rate and the track version. Nothing when the folder
// cannot be made.
std::optional<fs::path> roi_track_cache_path(const fs::path& cache_dir, std::string_view path, double start,
                                             double end);

struct GridPoint {
  std::uint32_t gx = 0;
  std::uint32_t gy = 0;
  std::uint32_t stride = 0;
};

// The detector's output rows for an input of `height` x `width`: strides 8, 16, 32.
std::vector<GridPoint> detector_grid(std::uint32_t height, std::uint32_t width);

// A frame letterboxed into the detector's input: scaled by the smaller of the two
// ratios into the top-left corner, the rest 114; planes blue, green, red as 0..255.
struct DetectorInput {
  std::vector<float> values;  // 3 x height x width
  double scale = 1;           // r
};
DetectorInput letterbox_for_detector(const RgbImage& frame, std::uint32_t height, std::uint32_t width);

// The detections of one output (rows x, y, w, h, objectness, class scores), as
// fractions of a frame of `frame_width` x `frame_height` scaled by `scale`; no
// detections when the output does not fit the grid.
std::vector<ScoredBox> decode_detections(std::span<const float> output, const std::vector<GridPoint>& grid,
                                         double frame_width, double frame_height, double scale);

// The subject point of one frame's detections (already suppressed, best first).
RoiSample subject_point(const std::vector<ScoredBox>& kept, double t);

// The track of the window [start, start + duration). Answers a centred two-sample
// track (conf 0) when the detector model or its runtime is missing.
Result<RoiTrack> detect_subject_track(const ClipToolServices& ctx, const std::string& path, double start,
                                      double duration);

}  // namespace tovimar
