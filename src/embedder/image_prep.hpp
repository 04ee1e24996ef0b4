#pragma once
// Frame and photo preprocessing for the image tower: decode (JPEG, PNG), write PNG, resize with
// a Catmull-Rom filter, and lay the pixels out channel-first with per-channel scaling.
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

// An 8-bit RGB picture, rows top to bottom, three bytes per pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes a JPEG or PNG file (alpha dropped, grey expanded); other formats are refused.
Result<RgbImage> decode_rgb_image(const std::filesystem::path& path);

// Writes the picture as a PNG file (created or truncated); the image library's error text on failure.
Status write_png_image(const std::filesystem::path& path, const RgbImage& image);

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
