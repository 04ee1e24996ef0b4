#pragma once
// The larger frame images an analysis pass reads: the faces pass looks at each
// frame 720 pixels high. When that pass will run, indexing writes them beside
// the library's own frame image of the same time, from the decode that made
// that one, and the pass takes each away once it has read it. They go with the
// library's frame images: a file that changed or left loses both.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tovimar {

inline constexpr std::uint32_t pass_frame_height = 720;

// "<stem>_720.jpg" beside the library's frame image `thumb`.
inline std::filesystem::path pass_frame_image(const std::filesystem::path& thumb) {
  return thumb.parent_path() /
         (thumb.stem().string() + "_" + std::to_string(pass_frame_height) + thumb.extension().string());
}

}  // namespace tovimar
