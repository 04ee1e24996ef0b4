#pragma once
// A clip read inside the program with libavformat, libavcodec and libavfilter:
// its scene cuts and its frame images come out as the ffmpeg command-line runs
// of tools.hpp and frame_times.hpp make them (the same filters with the same
// scaler flags, the same seek and the same JPEG encoder settings), without
// starting a process per run and with one full decode per clip.
//
// A file this reader does not take on (not exactly one video stream, a rotation
// or flip to apply, timestamps that jump, a size or format that changes midway,
// a library error) answers nothing, and the caller runs ffmpeg as before.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "media/tools.hpp"

namespace tovimar {

// The scene cuts that one whole-file run of the scene detector reports
// (`scene_cuts(path, duration, 1)`), from one decode of the clip: the decoder
// uses `threads` threads and the small copies for the detector are scaled on a
// few more. Blocking.
std::optional<std::vector<double>> read_scene_cuts(const fs::path& path, unsigned threads);

// Writes the frames that are not present yet, each the image `thumbnail_command`
// writes for its time, from at most `threads` readers of the clip at once
// (times in one stretch between keyframes share a decode). Answers whether the
// reader took the file on; a frame it could not write is left missing.
bool read_clip_frames(const fs::path& input, const std::vector<FrameRequest>& frames, std::uint32_t height,
                      unsigned threads);

}  // namespace tovimar
