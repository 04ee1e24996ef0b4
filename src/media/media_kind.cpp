/*
 * Classifies a path by its extension alone, without opening the file, and returns that extension
 * in upper case on request. Both functions take the text from one helper, so they agree on when a
 * path counts as having no extension.
 */
#include "media/media_kind.hpp"

#include <algorithm>
#include <array>

#include "util/process.hpp"

namespace tovimar {

namespace {

constexpr std::array<std::string_view, 9> picture_exts = {"jpg", "jpeg", "png", "webp", "gif",
                                                          "bmp", "tif", "tiff", "heic"};
constexpr std::array<std::string_view, 11> clip_exts = {"mp4", "mov", "mkv", "webm", "avi", "m4v",
                                                        "wmv", "flv", "mpg", "mpeg", "ogv"};

// The extension's bytes (without the dot) when it is present and valid UTF-8.
std::optional<std::string> extension_text(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // path::extension() gives "" when there is no dot and "." for a name ending in one, so anything
  // under two bytes holds no letters.
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  if (lossy_utf8(ext) != ext) return std::nullopt;
  return ext;
}

}  // namespace

std::optional<std::string_view> media_kind(const std::filesystem::path& path) {
  auto ext = extension_text(path);
  if (!ext) return std::nullopt;
  // Shifts ASCII letters only: 'J' is 74 and becomes 106, which is 'j'. The bytes of longer UTF-8
  // characters are 128 or more and stay as they are.
  std::transform(ext->begin(), ext->end(), ext->begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (std::find(picture_exts.begin(), picture_exts.end(), *ext) != picture_exts.end()) return "image";
  if (std::find(clip_exts.begin(), clip_exts.end(), *ext) != clip_exts.end()) return "clip";
  return std::nullopt;
}

std::string media_format(const std::filesystem::path& path) {
  auto ext = extension_text(path);
  if (!ext) return {};
  std::transform(ext->begin(), ext->end(), ext->begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return *ext;
}

}  // namespace tovimar
