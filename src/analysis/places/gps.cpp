/*
 * Looks for the place where a photo or video was taken. Images are answered from their EXIF data;
 * any other kind goes through the tags reported by ffprobe, then a subtitle file beside the video,
 * then the telemetry and subtitle streams that ffmpeg copies out, and the first position found
 * wins. The reading keeps two empty answers apart: the file was searched and has no position, or a
 * tool could not do its work, in which case the reason is passed along.
 */
#include "analysis/places/gps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "analysis/places/exif_gps.hpp"
#include "analysis/places/gps_text.hpp"
#include "analysis/places/probe_tags.hpp"
#include "analysis/places/telemetry.hpp"
#include "media/tools.hpp"

namespace tovimar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view stream_packets = "120";
// Copied-out stream bytes beyond this are dropped (120 packets of telemetry
// or subtitles are far smaller).
constexpr std::size_t max_stream_bytes = 32u << 20;

// Folds only the ASCII letters, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A file's first `limit` bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_prefix(const fs::path& path, std::size_t limit) {
  // Close-on-exec keeps the descriptor out of helper programs started meanwhile from other
  // threads.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t done = 0;
  bool ok = true;
  // A single read may return fewer bytes than asked for, so it repeats until the limit, the end of
  // the file or an error. A read interrupted by a signal is simply tried again.
  while (done < limit) {
    ssize_t n = ::read(fd, out.data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // Cuts the buffer to what was read: a 100-byte file under a larger limit gives 100 bytes.
  out.resize(done);
  return out;
}

// Why a program run gave no answer about the file, if it did not.
std::optional<std::string> unavailable_reason(std::string_view program, const Result<ProcessOutput>& run) {
  // A non-zero exit code is not a reason: the program ran and its output, perhaps empty, is the
  // answer. A cancelled run passes too, since extract_stream stops ffmpeg itself once it has
  // enough bytes.
  if (!run) return fmt::format("{} failed to start: {}", program, run.error());
  if (run->timed_out) return fmt::format("{} timed out", program);
  if (run->signal != 0 && !run->cancelled) return fmt::format("{} {}", program, run->status_text());
  return std::nullopt;
}

struct StreamBytes {
  std::optional<std::string> bytes;  // nothing when ffmpeg wrote nothing
  std::optional<std::string> unavailable;
};

StreamBytes extract_stream(const fs::path& path, std::uint64_t index, std::string_view format, const GpsTools& tools) {
  // A copy, so the arguments of this stream do not pile up in the shared command.
  ProcessCommand cmd = tools.ffmpeg;
  // Without -nostdin ffmpeg would also read commands from standard input.
  cmd.add_args({"-nostdin", "-v", "quiet", "-i"});
  cmd.arg(tool_path(path));
  cmd.add_args({"-map"});
  cmd.arg(fmt::format("0:{}", index));
  // Data streams are copied as raw packets for the telemetry parsers; subtitle streams are
  // converted to SRT text by the output format. The packet limit is therefore given per stream
  // type.
  if (format == "data") cmd.add_args({"-c", "copy", "-frames:d", stream_packets});
  else cmd.add_args({"-frames:s", stream_packets});
  cmd.add_args({"-f", format, "-"});

  std::string collected;
  ProcessOptions options;
  options.timeout = tools.extract_timeout;
  // The callback below does the collecting, so the output is not held a second time.
  options.keep_stdout = false;
  options.on_stdout_chunk = [&collected](std::string_view chunk) {
    // Cannot wrap around, because each append is cut to the room left. With 10 bytes of room, a
    // 4096-byte chunk adds 10 and the callback returns false to end the run.
    const std::size_t room = max_stream_bytes - collected.size();
    collected.append(chunk.substr(0, room));
    return collected.size() < max_stream_bytes;
  };
  auto run = run_process(cmd, options);
  if (auto why = unavailable_reason("ffmpeg", run)) return {std::nullopt, why};
  // No output is not a failure; the caller goes on to the next stream.
  if (collected.empty()) return {};
  return {std::move(collected), std::nullopt};
}

GpsReading found(std::optional<GpsPosition> position) { return GpsReading{position, false, {}}; }
GpsReading gps_unavailable(std::string why) { return GpsReading{std::nullopt, true, std::move(why)}; }

GpsReading read_video(const fs::path& path, const GpsTools& tools) {
  ProcessCommand probe_cmd = tools.ffprobe;
  probe_cmd.add_args({"-v", "quiet", "-print_format", "json", "-show_entries",
                      "format_tags:stream=index,codec_type,codec_tag_string:stream_tags"});
  probe_cmd.arg(tool_path(path));
  auto probed = run_process(probe_cmd, {.timeout = tools.probe_timeout});
  if (auto why = unavailable_reason("ffprobe", probed)) return gps_unavailable(*why);
  auto probe = read_gps_probe(probed->stdout_text);
  // Probe output that cannot be interpreted counts as a file without a position, not as an
  // unavailable tool.
  if (!probe) return found(std::nullopt);
  if (probe->tagged) return found(probe->tagged);

  // Both spellings are tried because file names may be case-sensitive: clip.MP4 leads to clip.SRT,
  // then clip.srt. A file that cannot be read or holds no position just moves the search on.
  for (std::string_view extension : {"SRT", "srt"}) {
    if (auto text = read_prefix(sidecar_path(path, extension), subtitle_file_limit))
      if (auto position = gps_from_subtitle_bytes(*text)) return found(position);
  }

  // Telemetry streams: DJI first, then GoPro; then subtitle streams.
  struct Pass {
    // Plain function pointers are enough because the lambdas below capture nothing, which also
    // lets the table be constexpr.
    std::optional<GpsPosition> (*read)(std::string_view bytes);
    bool (*wanted)(const ProbeStream&);
    std::string_view format;
  };
  static constexpr Pass passes[] = {
      {[](std::string_view b) {
         return djmd_position(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), 0);
       },
       [](const ProbeStream& s) { return equals_ignoring_case(s.codec_tag_string, "djmd"); }, "data"},
      {[](std::string_view b) {
         return gpmf_position(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
       },
       [](const ProbeStream& s) { return equals_ignoring_case(s.codec_tag_string, "gpmd"); }, "data"},
      {[](std::string_view b) { return gps_from_text(lossy_utf8(b)); },
       [](const ProbeStream& s) { return s.codec_type == "subtitle"; }, "srt"},
  };
  // The kind of stream decides before its index: a djmd stream at index 3 is tried before a gpmd
  // stream at index 1.
  for (const Pass& pass : passes) {
    for (const ProbeStream& stream : probe->streams) {
      if (!pass.wanted(stream)) continue;
      auto extracted = extract_stream(path, stream.index, pass.format, tools);
      // Ends the search instead of trying the next stream, so a tool failure is never reported as
      // a file without a position.
      if (extracted.unavailable) return gps_unavailable(*extracted.unavailable);
      if (!extracted.bytes) continue;
      if (auto position = pass.read(*extracted.bytes)) return found(position);
    }
  }
  return found(std::nullopt);
}

}  // namespace

GpsTools gps_tools() { return GpsTools{helper_command("ffprobe"), helper_command("ffmpeg")}; }

fs::path sidecar_path(const fs::path& video, std::string_view extension) {
  fs::path out = video;
  out.replace_extension(extension);
  return out;
}

GpsReading read_gps(const fs::path& path, std::string_view kind, const GpsTools& tools) {
  if (kind == "image") {
    auto exif = read_exif_file(path);
    // An image without readable EXIF data gives the plain empty answer, never the unavailable one.
    return found(exif ? exif_gps_position(*exif) : std::nullopt);
  }
  return read_video(path, tools);
}

// Makes an entry even when there is no position, with the mtime and reader version it belongs to.
// The unavailable state is not carried over, so a caller that cares must check the reading first.
AutoEntry auto_entry(const GpsReading& reading, double mtime) {
  return AutoEntry{mtime, reading.position, places_reader_version};
}

}  // namespace tovimar
