#pragma once
// Picture files: a JPEG or PNG file decoded, a picture written as PNG or JPEG.
#include <filesystem>

#include "media/picture_codec.hpp"
#include "util/result.hpp"

namespace tovimar {

// Reads a JPEG or PNG file whole and decodes it (see decode_picture).
Result<RgbImage> decode_rgb_image(const std::filesystem::path& path);

// Writes the picture as a PNG file (created or truncated).
Status write_png_image(const std::filesystem::path& path, const RgbImage& image);

// Writes the picture as a JPEG file at `quality` (created or truncated).
Status write_jpeg_image(const std::filesystem::path& path, const RgbImage& image, int quality);

}  // namespace tovimar
