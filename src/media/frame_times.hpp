#pragma once
// At which moments of a media file frames are taken for the library: shots
// found by ffmpeg's scene-change detector for videos up to ten minutes, evenly
// spaced frames otherwise, one frame for a photo; never more than 16.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/media_runs.hpp"

namespace tovimar {

inline constexpr std::size_t max_frames_per_file = 16;
inline constexpr float scene_threshold = 0.4f;
// Clips up to this long (seconds) get their frame times from scene detection.
inline constexpr double scene_detection_max_duration = 600;

// Even spacing alone: the middles of ⌊duration ÷ 2⌋ equal parts (1 to 16). Runs nothing.
std::vector<double> sample_times(std::string_view kind, std::optional<double> duration);

// The full rule; runs the scene detection for clips up to 600 seconds (blocking):
// inside the program when the clip reader takes the file on, else by ffmpeg runs.
std::vector<double> frame_times(const std::filesystem::path& path, std::string_view kind,
                                std::optional<double> duration);

// The scene cuts of a clip of `duration` seconds (blocking). With `parts` above 1
// the clip is read as that many stretches at once, each by its own ffmpeg run
// that starts a few seconds early so the detector has seen the frames before the
// stretch: the cuts are the same as one run's. A file whose timestamps do not
// start at 0, or a failed stretch, is read again in one run.
std::vector<double> scene_cuts(const std::filesystem::path& path, double duration, unsigned parts);
// How many stretches a clip of `duration` seconds is read in: one below 30
// seconds, else media_runs_at_once().
unsigned scene_parts(double duration);

// The cuts ffmpeg's showinfo filter reported on standard error (times after 0.05 s).
std::vector<double> scene_cuts_from_log(std::string_view stderr_text);
// Frame times for a clip of `duration` seconds with these cuts (evenly spaced without cuts).
std::vector<double> times_from_cuts(std::vector<double> cuts, double duration);

}  // namespace tovimar
