#pragma once
// Frame and photo preprocessing for the image tower: resize with a Catmull-Rom filter and lay
// the pixels out channel-first with per-channel scaling (decoding is media/picture_codec).
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "media/picture_file.hpp"
#include "util/result.hpp"

namespace tovimar {

// Resizes to exactly width x height, ignoring the aspect ratio (Catmull-Rom, support 2,
// widened by the scale factor when shrinking). A picture of that size is returned as it is.
RgbImage resize_catmull_rom(const RgbImage& image, int width, int height);
// The same with a triangle (linear) filter, support 1.
RgbImage resize_triangle(const RgbImage& image, int width, int height);

// The same with the triangle (linear) filter, support 1.
RgbImage resize_triangle(const RgbImage& image, int width, int height);

// The same with the triangle (bilinear) filter, support 1 widened likewise.
RgbImage resize_triangle(const RgbImage& image, int width, int height);

// Planar channel-first floats: (v / 255 - mean[c]) / std[c].
std::vector<float> planar_normalized(const RgbImage& image, const std::array<float, 3>& mean,
                                     const std::array<float, 3>& std);

}  // namespace tovimar
