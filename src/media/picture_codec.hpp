#pragma once
// Still pictures in memory: JPEG and PNG decoded to 8-bit RGB (libjpeg-turbo,
// libpng), and RGB encoded back to JPEG or PNG. Other formats go through ffmpeg.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

// An 8-bit RGB picture, rows top to bottom, three bytes per pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The largest picture decoded: each side at most 2^20 pixels, and 2^30 pixels in all.
inline constexpr std::uint32_t max_picture_side = 1u << 20;
inline constexpr std::uint64_t max_picture_pixels = 1ull << 30;

// Whether the bytes start like a JPEG or PNG file.
bool is_jpeg_bytes(std::span<const std::uint8_t> bytes);
bool is_png_bytes(std::span<const std::uint8_t> bytes);

// Decodes a JPEG or PNG picture as stored, whatever its orientation tag says:
// alpha dropped (not blended), grey expanded to three equal channels, 16-bit samples
// cut to their high byte, CMYK turned into RGB. Fails on any other format, on a
// picture above `max_pixels` pixels (or a side above max_picture_side) and on data
// the decoder refuses. A JPEG that ends early keeps its missing rows grey.
Result<RgbImage> decode_picture(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = max_picture_pixels);

// Baseline JPEG at `quality` (1..100), 4:2:0 chroma.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality);

// 8-bit RGB PNG, fast compression (SUB filter, zlib level 1, run-length strategy).
Result<std::vector<std::uint8_t>> encode_png(const RgbImage& image);

}  // namespace tovimar
