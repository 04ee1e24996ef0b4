#pragma once
// The small blocking media tools every feature uses: helper-program lookup,
// ffprobe probes, the H.264 encoder arguments and thumbnails.
//
// Every path handed to ffmpeg or ffprobe goes through `tool_path`: absolute and
// behind the "file:" protocol, so a name like "-i", "concat:a|b" or "http://..."
// is only ever a file name to the tool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct MediaProbe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> frame_rate;
  std::optional<double> duration;  // present only when greater than 0
};

// Where a helper program is looked for, in order: beside the running executable
// under its bare name, then in the development tree's `binaries` folder with the
// platform suffix, then the bare name (resolved on PATH when it starts).
inline constexpr std::string_view helper_target_suffix = "-x86_64-unknown-linux-gnu";
std::string resolve_helper(std::string_view name, const std::optional<fs::path>& exe_dir,
                           const fs::path& development_tree);
// A command for the helper program, looked up afresh on every call, without arguments.
ProcessCommand helper_command(std::string_view name);

// "file:" followed by the absolute path.
std::string tool_path(const fs::path& path);

std::optional<MediaProbe> probe_media(const fs::path& path);
// Whether ffprobe's format name is one of the image demuxers ("image2",
// "jpeg_pipe", "png_pipe", ...), which may still report the length of one
// frame: a picture has no duration.
bool is_still_format(std::optional<std::string_view> name);
// The probe from ffprobe's JSON output (format and streams).
std::optional<MediaProbe> parse_probe_output(std::string_view json_text);
// The length in seconds of an audio or video file, when ffprobe reports a
// positive one. Only an existing absolute regular file is handed to ffprobe (a
// pipe would block it), and only as a file; the container header must come
// within 15 seconds.
std::optional<double> probe_duration(const fs::path& path);
bool has_audio_stream(const fs::path& path);
// Whether the file has an audio stream; an error when ffprobe could not run
// (missing, not started, timed out), so the caller can tell "no" from "unknown".
Result<bool> probe_audio_stream(const fs::path& path);
std::optional<double> parse_frame_rate(std::optional<std::string_view> text);

// "-c:v" "libx264" "-preset" "veryfast" "-b:v" "12M"|"6M" "-pix_fmt" "yuv420p".
std::vector<std::string> video_encoder_args(bool high);

// Whether a usable thumbnail is at `path`: a non-empty file and, for a JPEG
// name, one that starts and ends like a JPEG (a cut-off write counts as missing).
bool thumbnail_present(const fs::path& path);

// The ffmpeg run that writes one frame of `input` to `output`. `decode_threads`
// bounds the decoder's threads (0: ffmpeg's choice); a caller that runs several
// at once does better with one each, since a seek decodes only a few frames.
ProcessCommand thumbnail_command(const fs::path& input, const fs::path& output, std::optional<double> time,
                                 std::uint32_t height, unsigned decode_threads = 0);

// Several frames of one clip in one ffmpeg run: every time is its own seeked
// input and every output is made as thumbnail_command makes it, so each image
// is the one a run of its own would write (from the first video stream that is
// not an attached picture).
struct FrameRequest {
  double time = 0;
  fs::path output;
};
// One image of a frame: its height and file.
struct FrameImage {
  std::uint32_t height = 0;
  fs::path output;
};
// The images of the frame at one time.
struct FrameImages {
  double time = 0;
  std::vector<FrameImage> images;
};
ProcessCommand thumbnails_command(const fs::path& input, const std::vector<FrameRequest>& frames,
                                  std::uint32_t height, unsigned decode_threads = 0);
// Writes the frames that are not present yet in one run; a frame the run could
// not write is left missing.
void make_thumbnails(const fs::path& input, const std::vector<FrameRequest>& frames, std::uint32_t height,
                     unsigned decode_threads = 0);

// One frame of `input` (at `time` seconds when given) scaled to `height` pixels
// high, written to `output`; true when a usable thumbnail is there afterwards.
bool make_thumbnail(const fs::path& input, const fs::path& output, std::optional<double> time, std::uint32_t height,
                    unsigned decode_threads = 0);

// The library thumbnail of an item of `kind` ("image" or "clip") unless one exists.
void ensure_thumbnail(const fs::path& input, std::string_view kind, const fs::path& output,
                      std::optional<double> time, std::uint32_t height, unsigned decode_threads = 0);
// The same for several heights of one picture at once: a picture decoded inside
// the program is decoded once for all of them (each image is the one
// ensure_thumbnail writes for its height).
void ensure_thumbnails(const fs::path& input, std::string_view kind, const std::vector<FrameImage>& images,
                       std::optional<double> time);

}  // namespace tovimar
