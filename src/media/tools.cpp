/*
 * Measures media files with ffprobe and makes thumbnails, scaling JPEG and PNG pictures in-process
 * where that works and running ffmpeg otherwise. The probes build a command with helper_command,
 * run it under a time limit and parse what it prints; a failed start or a timeout gives an empty
 * or failed result. Thumbnails are written to a temporary file beside the target and then renamed
 * over it, and those already present are skipped. ensure_thumbnails decodes a picture once for
 * several sizes and leaves the rest to ensure_thumbnail, which works through its fallbacks one at
 * a time.
 */
#include "media/tools.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "log/log.hpp"
#include "media/picture_file.hpp"
#include "platform/base_dirs.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr std::string_view tools_log_target = "tovimar_lib::media";

using std::chrono::seconds;
constexpr auto probe_timeout = seconds(60);
// Reading only the container header: a file that keeps it longer is on a hung
// mount or is not what it claims to be.
constexpr auto header_probe_timeout = seconds(15);
constexpr auto thumbnail_timeout = seconds(120);

// The error_code form makes a missing or unreachable path count as "no" instead of throwing.
bool is_program_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A whole text as a decimal number (no surrounding blanks allowed).
std::optional<double> parse_plain_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "12.5" passes, "12.5s" and "N/A" do not. from_chars
  // also reads "inf" and "nan", which is why the duration callers test isfinite.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> pixel_count(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// A unique sibling of `out` with the same extension, so tools pick the same format.
fs::path temp_sibling(const fs::path& out) {
  // The process id keeps apart two running programs, and the counter keeps apart threads and calls
  // within one. For "out/a.jpg" the name is like "out/.a.tmp-1234-0.jpg"; being in the same
  // folder, it can be renamed without crossing file systems.
  static std::atomic<unsigned> counter{0};
  return out.parent_path() / fmt::format(".{}.tmp-{}-{}{}", out.stem().string(), ::getpid(), counter++,
                                         out.extension().string());
}

// Renames `tmp` over `out` when it holds a usable thumbnail; removes it otherwise.
bool publish(const fs::path& tmp, const fs::path& out) {
  std::error_code ec;
  if (thumbnail_present(tmp)) {
    // The rename replaces an older `out` in one step. If it fails, control falls to the removal
    // below, so no temporary file stays behind.
    fs::rename(tmp, out, ec);
    if (!ec) return true;
  }
  fs::remove(tmp, ec);
  return false;
}

bool starts_with_bytes(const fs::path& p, std::string_view magic) {
  std::ifstream in(p, std::ios::binary);
  std::string head(magic.size(), '\0');
  // A file shorter than the signature makes the read fail and counts as no match.
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
  return head == magic;
}

constexpr std::string_view jpeg_magic = "\xFF\xD8\xFF";
constexpr std::string_view png_magic = "\x89PNG\r\n\x1A\n";

// A JPEG or PNG picture decoded in-process; nothing when it cannot be.
std::optional<RgbImage> decode_picture_file(const fs::path& input) {
  // Looks at a few leading bytes before reading the whole file, so videos and other formats are
  // turned away cheaply.
  if (!starts_with_bytes(input, jpeg_magic) && !starts_with_bytes(input, png_magic)) return std::nullopt;
  auto picture = decode_rgb_image(input);
  if (!picture) return std::nullopt;
  return std::move(*picture);
}

// Writes the decoded picture scaled to `height` (never enlarged); false when it cannot.
bool write_scaled_picture(const RgbImage& picture, const fs::path& output, std::uint32_t height) {
  std::int64_t w = picture.width, h = picture.height;
  // A 4000 x 3000 picture asked for at height 300 becomes 4000 * 300 / 3000 = 400 wide. One of 10
  // x 5000 at height 200 would come to 0 wide, so both sides are held to at least 1. The decoder
  // refuses pictures without pixels, so h is not 0.
  std::int64_t new_h = std::max<std::int64_t>(1, std::min<std::int64_t>(h, height));
  std::int64_t new_w = std::max<std::int64_t>(1, w * new_h / h);
  RgbImage scaled;
  // Points at the original unless scaling is needed, which saves a copy of the pixels.
  const RgbImage* out = &picture;
  if (new_w != w || new_h != h) {
    scaled = {static_cast<int>(new_w), static_cast<int>(new_h),
              std::vector<std::uint8_t>(static_cast<std::size_t>(new_w) * static_cast<std::size_t>(new_h) * 3)};
    try {
      // Both matrices are only views of the existing buffers. `dst` already has the size and type
      // that resize wants, so the result lands in scaled.pixels and not in newly allocated memory;
      // the source is only read.
      cv::Mat src(picture.height, picture.width, CV_8UC3, const_cast<std::uint8_t*>(picture.pixels.data()));
      cv::Mat dst(scaled.height, scaled.width, CV_8UC3, scaled.pixels.data());
      cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
    } catch (const cv::Exception&) {
      return false;
    }
    out = &scaled;
  }
  fs::path tmp = temp_sibling(output);
  if (!write_jpeg_image(tmp, *out, 75)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  }
  return publish(tmp, output);
}

// Scales a JPEG or PNG picture in-process; false when it cannot.
bool scale_picture(const fs::path& input, const fs::path& output, std::uint32_t height) {
  auto picture = decode_picture_file(input);
  return picture && write_scaled_picture(*picture, output, height);
}

}  // namespace

bool is_still_format(std::optional<std::string_view> name) {
  if (!name) return false;
  // ffprobe names single-picture inputs "image2" or after their codec, as in "png_pipe". An absent
  // name counts as not still.
  return *name == "image2" || *name == "image2pipe" || name->ends_with("_pipe");
}

// Looks beside the executable first, then in the development tree, where the file name carries the
// target suffix. If neither holds a regular file, the bare name is returned. An empty
// `development_tree` skips the second step.
std::string resolve_helper(std::string_view name, const std::optional<fs::path>& exe_dir,
                           const fs::path& development_tree) {
  if (exe_dir) {
    fs::path beside = *exe_dir / std::string(name);
    if (is_program_file(beside)) return beside.string();
  }
  if (!development_tree.empty()) {
    fs::path dev = development_tree / "binaries" / (std::string(name) + std::string(helper_target_suffix));
    if (is_program_file(dev)) return dev.string();
  }
  return std::string(name);
}

ProcessCommand helper_command(std::string_view name) {
  return ProcessCommand{resolve_helper(name, executable_dir(), development_tree()), {}};
}

std::string tool_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // The "file:" prefix names ffmpeg's file protocol, so a colon in the path is not taken for
  // another protocol, nor a leading dash for an option. If the absolute path cannot be formed, the
  // path is used as given.
  return "file:" + (ec ? path : abs).string();
}

std::optional<MediaProbe> parse_probe_output(std::string_view json_text) {
  auto root = nlohmann::json::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array()) return std::nullopt;
  const nlohmann::json* video = nullptr;
  // Takes the first video stream. `video` points into `root`, which therefore has to live until
  // the function ends.
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    auto type = s.find("codec_type");
    if (type != s.end() && type->is_string() && *type == "video") {
      video = &s;
      break;
    }
  }
  if (!video) return std::nullopt;
  auto w = video->contains("width") ? pixel_count((*video)["width"]) : std::nullopt;
  auto h = video->contains("height") ? pixel_count((*video)["height"]) : std::nullopt;
  // A probe without a usable width and height is dropped whole, even if a duration is present.
  if (!w || !h) return std::nullopt;

  MediaProbe p{*w, *h, std::nullopt, std::nullopt};
  // The returned views point into `root`. ffprobe prints rates and durations as JSON strings, so a
  // member of another type counts as absent.
  auto text_member = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string_view> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  p.frame_rate = parse_frame_rate(text_member(*video, "avg_frame_rate"));
  // An average rate of "0/0" is how ffprobe says it is unknown; the stream's base rate is tried
  // then.
  if (!p.frame_rate) p.frame_rate = parse_frame_rate(text_member(*video, "r_frame_rate"));
  auto format = root.find("format");
  // For a still picture ffprobe may report the length of a single frame, so its duration is left
  // out.
  if (format != root.end() && format->is_object() && !is_still_format(text_member(*format, "format_name"))) {
    if (auto d = text_member(*format, "duration")) {
      auto v = parse_plain_decimal(*d);
      if (v && std::isfinite(*v) && *v > 0) p.duration = v;
    }
  }
  return p;
}

std::optional<MediaProbe> probe_media(const fs::path& path) {
  auto cmd = helper_command("ffprobe");
  cmd.add_args({"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"});
  cmd.arg(tool_path(path));
  auto out = run_process(cmd, {.timeout = probe_timeout, .keep_stderr = false});
  // The output of a probe that timed out may be incomplete, so it is not parsed.
  if (!out || out->timed_out) return std::nullopt;
  return parse_probe_output(out->stdout_text);
}

std::optional<double> probe_duration(const fs::path& path) {
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_regular_file(path, ec)) return std::nullopt;
  auto cmd = helper_command("ffprobe");
  // These writer options print the bare value without section or key, such as "12.480000" and a
  // line break, hence the trim below.
  cmd.add_args({"-v", "quiet", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1"});
  cmd.arg(tool_path(path));
  auto out = run_process(cmd, {.timeout = header_probe_timeout, .keep_stderr = false});
  if (!out || out->timed_out) return std::nullopt;
  auto seconds = parse_plain_decimal(trim(out->stdout_text));
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  return seconds;
}

// ffprobe prints a line with the index of each audio stream, so empty output means there is none.
// Failing to start and timing out are reported as errors and kept apart from "no audio";
// has_audio_stream folds both into false.
Result<bool> probe_audio_stream(const fs::path& path) {
  auto cmd = helper_command("ffprobe");
  cmd.add_args({"-v", "quiet", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"});
  cmd.arg(tool_path(path));
  auto out = run_process(cmd, {.timeout = probe_timeout, .keep_stderr = false});
  if (!out) return fail(out.error());
  if (out->timed_out) return fail("ffprobe timed out");
  return !out->stdout_text.empty();
}

bool has_audio_stream(const fs::path& path) { return probe_audio_stream(path).value_or(false); }

// Reads a fraction: "30000/1001" gives about 29.97. A plain "25" has no slash and gives nothing,
// and a zero on either side does too, which also rules out dividing by zero.
std::optional<double> parse_frame_rate(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto slash = text->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto num = parse_plain_decimal(trim(text->substr(0, slash)));
  auto den = parse_plain_decimal(trim(text->substr(slash + 1)));
  if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
  return *num / *den;
}

std::vector<std::string> video_encoder_args(bool high) {
  // yuv420p is the pixel layout that H.264 players support most widely; `high` doubles the bit
  // rate and changes nothing else.
  return {"-c:v", "libx264", "-preset", "veryfast", "-b:v", high ? "12M" : "6M", "-pix_fmt", "yuv420p"};
}

// Decides whether a thumbnail can be kept. Other formats only need to be non-empty, but a JPEG
// must also start with its signature and have its end marker near the end, so one cut off while
// being written is made again.
bool thumbnail_present(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  auto ext = ascii_lowercase(path.extension().string());
  if (ext != ".jpg" && ext != ".jpeg") return true;
  if (size < 4 || !starts_with_bytes(path, jpeg_magic)) return false;
  // The end-of-image marker must be among the last bytes.
  std::ifstream in(path, std::ios::binary);
  std::size_t tail_len = std::min<std::uintmax_t>(size, 64);
  std::string tail(tail_len, '\0');
  // Reads up to the last 64 bytes, since a few bytes may follow the marker: a file of 10000 bytes
  // is read from 9936, one of 50 bytes from the start.
  in.seekg(static_cast<std::streamoff>(size - tail_len));
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail_len))) return false;
  return tail.find("\xFF\xD9") != std::string::npos;
}

namespace {

void add_seeked_input(ProcessCommand& cmd, const fs::path& input, std::optional<double> time,
                      unsigned decode_threads = 0) {
  // ffmpeg applies options to the next file named, so the thread count and seek time must come
  // before "-i". Zero threads leaves the choice to ffmpeg.
  if (decode_threads > 0) cmd.add_args({"-threads", std::to_string(decode_threads)});
  if (time) cmd.add_args({"-ss", fmt::format("{:.2f}", *time)});
  cmd.add_args({"-i", tool_path(input)});
}

void add_frame_output(ProcessCommand& cmd, const fs::path& output, std::uint32_t height) {
  // One frame, with the width following from the height by the picture's proportions.
  cmd.add_args({"-frames:v", "1", "-vf", fmt::format("scale=-1:{}", height), "-q:v", "4"});
  cmd.arg(tool_path(output));
}

}  // namespace

ProcessCommand thumbnail_command(const fs::path& input, const fs::path& output, std::optional<double> time,
                                 std::uint32_t height, unsigned decode_threads) {
  auto cmd = helper_command("ffmpeg");
  // "-y" overwrites without asking, and "-nostdin" keeps ffmpeg from waiting for keys.
  cmd.add_args({"-nostdin", "-v", "error", "-y"});
  add_seeked_input(cmd, input, time, decode_threads);
  add_frame_output(cmd, output, height);
  return cmd;
}

// Makes several frames in one ffmpeg run by opening the same file once per frame, each time with
// its own seek.
ProcessCommand thumbnails_command(const fs::path& input, const std::vector<FrameRequest>& frames,
                                  std::uint32_t height, unsigned decode_threads) {
  auto cmd = helper_command("ffmpeg");
  cmd.add_args({"-nostdin", "-v", "error", "-y"});
  for (const auto& f : frames) add_seeked_input(cmd, input, f.time, decode_threads);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Output i takes its picture from input i, as both loops follow the order of `frames`. The
    // capital V leaves out attached pictures such as cover art.
    cmd.add_args({"-map", fmt::format("{}:V:0", i)});
    add_frame_output(cmd, frames[i].output, height);
  }
  return cmd;
}

void make_thumbnails(const fs::path& input, const std::vector<FrameRequest>& frames, std::uint32_t height,
                     unsigned decode_threads) {
  std::vector<FrameRequest> missing;
  std::vector<fs::path> finals;
  for (const auto& f : frames) {
    if (thumbnail_present(f.output)) continue;
    // `missing` and `finals` grow together, so the same index gives a frame's temporary file and
    // its final name.
    missing.push_back({f.time, temp_sibling(f.output)});
    finals.push_back(f.output);
  }
  if (missing.empty()) return;
  auto out = run_process(thumbnails_command(input, missing, height, decode_threads), {.timeout = thumbnail_timeout, .keep_stdout = false});
  if (!out) log_warn(tools_log_target, "make_thumbnails could not spawn ffmpeg for {}: {}", input.string(), out.error());
  // Whatever was written whole is kept; the rest is left to make_thumbnail.
  for (std::size_t i = 0; i < missing.size(); ++i) publish(missing[i].output, finals[i]);
}

bool make_thumbnail(const fs::path& input, const fs::path& output, std::optional<double> time, std::uint32_t height,
                    unsigned decode_threads) {
  if (thumbnail_present(output)) return true;
  // Written beside the thumbnail and renamed, so no reader sees half a file.
  fs::path tmp = temp_sibling(output);
  auto out = run_process(thumbnail_command(input, tmp, time, height, decode_threads), {.timeout = thumbnail_timeout, .keep_stdout = false});
  if (!out) {
    log_warn(tools_log_target, "make_thumbnail could not spawn ffmpeg for {}: {}", input.string(), out.error());
    return false;
  }
  // On a failed exit publish is not called, so the removal below is what clears a partial file;
  // after a failed publish it finds nothing left.
  if (out->success() && publish(tmp, output)) return true;
  std::error_code ec;
  fs::remove(tmp, ec);
  // trim returns a view, which is copied into a string before the text it points into can go away.
  std::string why = std::string(trim(lossy_utf8(out->stderr_text)));
  if (why.empty() && !out->success()) why = out->status_text();
  log_warn(tools_log_target, "make_thumbnail failed for {}: {}", input.string(), why);
  return false;
}

// Tries the cheapest way first. A picture is scaled in-process, then by ffmpeg if that fails, and
// finally a JPEG is copied unscaled; other kinds go to ffmpeg only. Nothing is returned, so a
// caller that needs to know must check thumbnail_present afterwards.
void ensure_thumbnail(const fs::path& input, std::string_view kind, const fs::path& output,
                      std::optional<double> time, std::uint32_t height, unsigned decode_threads) {
  if (thumbnail_present(output)) return;
  if (kind != "image") {
    make_thumbnail(input, output, time, height, decode_threads);
    return;
  }
  if (scale_picture(input, output, height)) return;
  if (make_thumbnail(input, output, time, height)) return;
  // Last resort for a JPEG that neither decoder could read: its own bytes. Any
  // other format is never written under the thumbnail's JPEG name.
  if (!starts_with_bytes(input, jpeg_magic)) return;
  fs::path tmp = temp_sibling(output);
  std::error_code ec;
  if (fs::copy_file(input, tmp, fs::copy_options::overwrite_existing, ec)) fs::rename(tmp, output, ec);
  // `ec` holds the error of the copy or of the rename, whichever failed, and in both cases the
  // temporary file is removed.
  if (ec) fs::remove(tmp, ec);
}

void ensure_thumbnails(const fs::path& input, std::string_view kind, const std::vector<FrameImage>& images,
                       std::optional<double> time) {
  // The pointers lead into `images`, which stays unchanged throughout the call.
  std::vector<const FrameImage*> missing;
  for (const auto& image : images)
    if (!thumbnail_present(image.output)) missing.push_back(&image);
  // Decoding up front pays off only when several sizes share it; for a single one ensure_thumbnail
  // decodes the picture itself.
  if (kind == "image" && missing.size() > 1)
    if (auto picture = decode_picture_file(input))
      for (const FrameImage* image : missing) write_scaled_picture(*picture, image->output, image->height);
  // Sizes written above are found present and skipped at once; those that failed get the full
  // chain of fallbacks.
  for (const FrameImage* image : missing) ensure_thumbnail(input, kind, image->output, time, image->height);
}

}  // namespace tovimar
