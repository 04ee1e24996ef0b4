#pragma once
// Small media files made by ffmpeg's lavfi sources at test time.
#include <filesystem>
#include <string>

namespace tovimar::test {

// Runs ffmpeg with `args` (after "-nostdin -v error -y"); fails the test when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// A clip of solid colours one after another, e.g. {{"red", 4}, {"blue", 6}}, at 10 frames
// per second and 64x48 pixels, H.264 in MP4; with a sine tone when `audio` is set.
std::filesystem::path make_colour_clip(const std::filesystem::path& out,
                                       const std::vector<std::pair<std::string, double>>& parts, bool audio = false);

// A test-pattern still (JPEG or PNG by the name's extension).
std::filesystem::path make_still(const std::filesystem::path& out, int width, int height);

}  // namespace tovimar::test
