/*
 * Joins the in-memory picture codec to files: reads a whole file for decoding, and writes encoded
 * bytes out in one go.
 */
#include "media/picture_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/atomic_file.hpp"

namespace tovimar {

namespace {

Status write_bytes_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose flushes what is still buffered, so a full disk may show up only here. It runs even
  // after a short write, to release the handle.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Result<RgbImage> decode_rgb_image(const std::filesystem::path& path) {
  auto text = TRY(read_whole_file(path));
  return decode_picture(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Status write_png_image(const std::filesystem::path& path, const RgbImage& image) {
  // Encoding finishes before the file is opened, so a picture that cannot be encoded leaves an
  // existing file untouched.
  return write_bytes_file(path, TRY(encode_png(image)));
}

Status write_jpeg_image(const std::filesystem::path& path, const RgbImage& image, int quality) {
  return write_bytes_file(path, TRY(encode_jpeg(image, quality)));
}

}  // namespace tovimar
