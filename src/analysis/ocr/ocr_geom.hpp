#pragma once
// The arithmetic of reading on-screen text, free of any model: the detector's
// input size, turning its text-probability map into ordered four-corner boxes,
// cutting a box out of the picture as an upright crop, the recogniser's batch
// plan and the greedy CTC decoding of its scores.
//
// All geometry is in 32-bit floats; float-to-integer conversions saturate (NaN 0).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "embedder/image_prep.hpp"

namespace tovimar {

struct Point2 {
  float x = 0;
  float y = 0;
};

// p0->p1 runs along the text line, p0->p3 across it; for horizontal text p0 is
// the top-left corner, p1 top-right, p2 bottom-right, p3 bottom-left.
struct TextBox {
  std::array<Point2, 4> p;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The detector's input for a W x H picture: enlarged until its shorter side is
// 480 pixels (never reduced), each side then rounded to a multiple of 32 (at least 32).
PixelSize detection_input_size(std::uint32_t width, std::uint32_t height);

// Most connected regions of the map examined per picture.
inline constexpr std::size_t max_text_regions = 1000;

// The text boxes of a map of `map_width` x `map_height` probabilities (row-major),
// in the coordinates of a `image_width` x `image_height` picture, in the order the
// regions were found (not yet in reading order).
std::vector<TextBox> boxes_from_probability_map(std::span<const float> map, std::uint32_t map_width,
                                                std::uint32_t map_height, std::uint32_t image_width,
                                                std::uint32_t image_height);

// Puts boxes in reading order: lines from top to bottom (a box starts a new line
// when its top lies at least half the previous box's height below that box's
// top), boxes of one line from left to right.
void order_for_reading(std::vector<TextBox>& boxes);

// Bilinear sample of the picture at p0 + u * step_u + v * step_v (clamped to the picture).
std::array<std::uint8_t, 3> sample_crop_pixel(const RgbImage& image, Point2 p0, Point2 step_u, Point2 step_v,
                                              float u, float v);

// The upright cut of a box (the parallelogram p0, p1, p3 span); a box at least 1.5
// times as tall as long is turned a quarter turn counter-clockwise.
RgbImage crop_text_box(const RgbImage& image, const TextBox& box);

// Writes the picture as blue, green and red planes of values byte / 127.5 - 1 into
// `values`, pixel (x, y) at y * row_stride + x of each plane. Other positions keep their value.
void fill_bgr_planes(const RgbImage& image, std::span<float> values, std::size_t plane_size, std::size_t row_stride);

inline constexpr std::uint32_t recognition_height = 48;
inline constexpr std::size_t recognition_batch_size = 6;
// 320 / 48 as a 32-bit float: the narrowest batch is 320 pixels wide.
inline constexpr float min_recognition_ratio = 6.6666665f;

// Width over height (height at least 1).
float crop_aspect_ratio(std::uint32_t width, std::uint32_t height);

// One run of the recogniser: the crops (indices into the caller's list), the
// batch width, and each crop's own width before zero padding.
struct RecognitionBatch {
  std::vector<std::size_t> crops;
  std::uint32_t width = 0;
  std::vector<std::uint32_t> crop_widths;
};

// Crops sorted by aspect ratio (stable), in batches of up to six.
std::vector<RecognitionBatch> plan_recognition_batches(std::span<const float> aspect_ratios);

struct DecodedLine {
  std::string text;
  float confidence = 0;  // mean best score of the emitting steps; 0 when none emitted
};

// Greedy CTC over `steps` x `classes` scores: each step's best class (the first of
// equal bests; NaN never wins), emitted unless it is the blank (0), outside the
// character list or the same as the previous step's class.
DecodedLine ctc_greedy_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                              const std::vector<std::string>& characters);

// The recogniser's character list from its "character" metadata: the blank, one
// entry per line (a final line break adds no entry), then " ".
std::vector<std::string> character_list(std::string_view metadata);

// Lines worth keeping: confidence at least 0.5 and text not blank, trimmed.
std::vector<std::string> kept_lines(const std::vector<DecodedLine>& lines);

}  // namespace tovimar
