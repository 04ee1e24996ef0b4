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
#include <functional>
#include <optional>
#include <vector>

#include "media/tools.hpp"

namespace tovimar {

// The scene cuts that one whole-file run of the scene detector reports
// (`scene_cuts(path, duration, 1)`), from one decode of the clip: the decoder
// uses `threads` threads and the small copies for the detector are scaled on a
// few more. Blocking.
std::optional<std::vector<double>> read_scene_cuts(const fs::path& path, unsigned threads);

// The duration `probe_media(path)` gives (the format's, as ffprobe prints it),
// from an open inside the program: the outer answer is empty when it cannot
// tell (the open or the stream search failed, or timestamps may jump), and
// ffprobe is to be asked. Blocking.
std::optional<std::optional<double>> read_clip_duration(const fs::path& path);

// Writes the frames that are not present yet, each the image `thumbnail_command`
// writes for its time, from at most `threads` readers of the clip at once
// (times in one stretch between keyframes share a decode). Answers whether the
// reader took the file on; a frame it could not write is left missing.
bool read_clip_frames(const fs::path& input, const std::vector<FrameRequest>& frames, std::uint32_t height,
                      unsigned threads);
// The same for frames wanted at several heights: each decoded frame serves all of its images.
bool read_clip_frames(const fs::path& input, const std::vector<FrameImages>& frames, unsigned threads);

// The frame times of a scene-detected clip of `duration` seconds (those of
// `times_from_cuts` with the cuts `read_scene_cuts` finds) and the images of
// each, `images(index, time)`, as `read_clip_frames` writes them, from one
// decode: while the clip is read, the frames that the times would pick if no
// further cut came are kept (at most one per time, so at most 16), and a time
// whose frame was not kept is read by a seek afterwards. Nothing when the
// reader does not take the file on. Blocking.
using FrameImagesFor = std::function<std::vector<FrameImage>(std::size_t index, double time)>;
std::optional<std::vector<double>> read_clip_times_and_frames(const fs::path& path, double duration,
                                                              const FrameImagesFor& images, unsigned threads);

}  // namespace tovimar
