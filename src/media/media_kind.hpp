#pragma once
// Which files are media: pictures ("image") and clips ("clip"), told by the
// file's extension after ASCII lower-casing; the picture table is tried first.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovimar {

// "image", "clip" or nothing (no extension, one that is not valid UTF-8, or an unknown one).
std::optional<std::string_view> media_kind(const std::filesystem::path& path);

// The extension without its dot in ASCII upper case ("MP4"); empty when there is none
// or it is not valid UTF-8.
std::string media_format(const std::filesystem::path& path);

}  // namespace tovimar
