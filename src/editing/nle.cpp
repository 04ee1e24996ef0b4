/*
 * Writes a timeline as an EDL or FCPXML document. write_nle checks the request, probes each
 * source, trims clip ends to the media, then hands the adjusted copy to edl_text or fcpxml_text
 * and writes the finished text in one go. Both writers round seconds to frames, but the EDL keeps
 * a running position in seconds while FCPXML adds up whole frames. Text taken from the request
 * passes through clean_field, except paths written as URLs, and XML attributes are then escaped.
 */
#include "editing/nle.hpp"

#include <cmath>

#include <fmt/format.h>

#include "editing/numbers.hpp"
#include "editing/output_guard.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tovimar {

namespace {

constexpr std::string_view default_title = "Tovimar Cut";

// Works on one source character at a time, so the ampersands it adds are not escaped again.
// Apostrophes stay as they are, which suits the double-quoted attributes used below.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Frames are counted at the real rate but labelled on the whole-number base. 3661.2 s at 25 gives
// frame 91530, or 01:01:01:05; 60 s at 29.97 gives frame 1798, which on base 30 reads 00:00:59:28.
// base must not be zero: write_nle's minimum of 0.5 rounds to 1.
std::string timecode(double t, double fps, std::int64_t base) {
  auto n = round_i64(t * fps);
  auto ff = n % base, s = n / base;
  return fmt::format("{:02}:{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60, ff);
}

}  // namespace

Result<NleRequest> JsonReader<NleRequest>::read(const json& v) {
  RecordReader r(v, "NleRequest", {"clips", "out", "format", "aspect", "resolution", "fps", "title"});
  TRY_STATUS(r.check());
  NleRequest q;
  q.clips = TRY(r.required<std::vector<ExportClip>>("clips"));
  q.out = TRY(r.required<std::string>("out"));
  // An absent format becomes empty text, which is_edl_format turns down, so FCPXML is the default.
  q.format = TRY(r.with_default<std::string>("format", ""));
  q.aspect = TRY(r.with_default<std::string>("aspect", "16:9"));
  q.resolution = TRY(r.with_default<std::uint32_t>("resolution", 1080));
  q.fps = TRY(r.required<std::optional<double>>("fps"));
  q.title = TRY(r.required<std::optional<std::string>>("title"));
  return q;
}

bool is_edl_format(std::string_view f) {
  return ascii_lowercase(f) == "edl";
}

std::string clean_field(std::string_view text) {
  // Repairing the encoding first lets the loop step over whole code points.
  std::string valid = lossy_utf8(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t begin = i;
    char32_t cp = next_code_point(valid, i);
    // A line break in a title or path would otherwise start a new line of the EDL, so "A\nB"
    // becomes "A B".
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) out += ' ';
    else if (cp == 0xFFFE || cp == 0xFFFF) continue;  // not characters XML 1.0 allows
    else out.append(valid, begin, i - begin);
  }
  return out;
}

std::string media_url(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string url = p.starts_with('/') ? "file://" : "file:///";
  for (char c : p) {
    // The percent sign is not kept, so one in a file name becomes %25 and cannot be mistaken for
    // an escape. Other bytes are encoded singly, giving a multi-byte character several escapes.
    bool keep = is_ascii_alnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
    if (keep) url += c;
    else url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return url;
}

// "/a/b/" gives "b", while "/" alone leaves an empty name and gives nothing. Callers supply their
// own fallback.
std::optional<std::string> last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return std::string(name);
}

// The NTSC windows take in the whole rates 30 and 24 too (60 lies outside): every
// time of the file is then counted on the 1001-based grid itself (fcpxml_text), so
// a time stays within half a frame of the request however far into the sources it lies.
std::pair<std::int64_t, std::int64_t> frame_duration(double fps) {
  // 30 is 0.03 from 29.97 and 24 is 0.024 from 23.976, both inside 0.05, while 60 is 0.06 from
  // 59.94.
  if (std::fabs(fps - 29.97) < 0.05) return {1001, 30000};
  if (std::fabs(fps - 23.976) < 0.05) return {1001, 24000};
  if (std::fabs(fps - 59.94) < 0.05) return {1001, 60000};
  return {1, round_i64(fps)};
}

std::string edl_text(const NleRequest& req, double fps) {
  auto base = round_i64(fps);
  std::string out = fmt::format("TITLE: {}\nFCM: NON-DROP FRAME\n", clean_field(req.title.value_or(std::string(default_title))));
  double position = 0;
  for (std::size_t k = 0; k < req.clips.size(); ++k) {
    const auto& c = req.clips[k];
    double len = clip_length(c);
    // The four times are source in, source out, record in and record out. Clips of 4.5 s and 3 s
    // get record times 0 to 4.5 and 4.5 to 7.5.
    out += fmt::format("{:03}  AX       V     C        {} {} {} {}\n", k + 1, timecode(c.start, fps, base),
                       timecode(c.end, fps, base), timecode(position, fps, base),
                       timecode(position + len, fps, base));
    out += fmt::format("* FROM CLIP NAME: {}\n", clean_field(last_component(c.path).value_or("")));
    out += fmt::format("* SOURCE FILE: {}\n", clean_field(c.path));
    // Kept in unrounded seconds, so frame rounding does not build up from clip to clip.
    position += len;
  }
  return out;
}

std::string fcpxml_text(const NleRequest& req, double fps, const std::vector<std::optional<double>>& asset_durations) {
  const auto fd = frame_duration(fps);
  const std::int64_t num = fd.first, den = fd.second;
  double rate = static_cast<double>(den) / static_cast<double>(num);
  // Each time goes through frames and then time, which makes it a whole multiple of the frame
  // duration: at 1001/30000, 30 frames print as 30030/30000s.
  auto frames = [&](double t) { return round_i64(t * rate); };
  auto time = [&](std::int64_t n) { return fmt::format("{}/{}s", n * num, den); };
  FrameSize size = output_geometry(req.aspect, clamp_resolution(req.resolution));

  std::string assets, spine;
  std::int64_t offset = 0;  // whole frames, so the spine has neither gaps nor overlaps
  for (std::size_t i = 0; i < req.clips.size(); ++i) {
    const auto& c = req.clips[i];
    // Assets count from r2 because r1 is the format resource they refer to.
    auto id = fmt::format("r{}", i + 2);
    auto name = xml_escape(clean_field(last_component(c.path).value_or(fmt::format("clip{}", i))));
    double asset_len = i < asset_durations.size() && asset_durations[i] ? *asset_durations[i] : c.end + 1;
    assets += fmt::format(
        "    <asset id=\"{}\" name=\"{}\" start=\"0s\" hasVideo=\"1\" hasAudio=\"1\" format=\"r1\" duration=\"{}\">\n"
        "      <media-rep kind=\"original-media\" src=\"{}\"/>\n"
        "    </asset>\n",
        id, name, time(frames(asset_len)), xml_escape(media_url(c.path)));
    // At low rates the shortest clip rounds to nothing: 0.1 s at 1 frame a second is 0 frames, so
    // one frame is the minimum.
    auto duration = std::max<std::int64_t>(frames(clip_length(c)), 1);
    spine += fmt::format("          <asset-clip ref=\"{}\" name=\"{}\" offset=\"{}\" start=\"{}\" duration=\"{}\"/>\n", id,
                         name, time(offset), time(frames(c.start)), time(duration));
    offset += duration;
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.10\">\n<resources>\n";
  out += fmt::format("<format id=\"r1\" name=\"FFVideoFormat{}p\" frameDuration=\"{}/{}s\" width=\"{}\" height=\"{}\"/>\n",
                     size.height, num, den, size.width, size.height);
  out += assets;
  out += "  </resources>\n<library>\n<event name=\"Tovimar\">\n";
  out += fmt::format("<project name=\"{}\">\n", xml_escape(clean_field(req.title.value_or(std::string(default_title)))));
  out += "<sequence format=\"r1\" tcStart=\"0s\" tcFormat=\"NDF\">\n<spine>\n";
  out += spine;
  out += "          </spine>\n</sequence>\n</project>\n</event>\n</library>\n</fcpxml>\n";
  return out;
}

Result<std::string> write_nle(const NleRequest& req) {
  if (req.clips.empty()) return fail("时间线为空");
  double fps = req.fps ? *req.fps : timeline_fps(req.clips);
  // Checked before any text is built, since the rate becomes a divisor in timecode and a
  // denominator in frame_duration.
  if (!std::isfinite(fps) || fps < 0.5) return fail(fmt::format("invalid frame rate {} (at least 0.5 is needed)", fps));
  std::vector<fs::path> inputs;
  for (const auto& c : req.clips) inputs.emplace_back(c.path);
  TRY_STATUS(check_output_file(req.out, inputs));

  // A clip's times are held to its media's length, so no time in the file
  // points past the end of the source.
  NleRequest held = req;
  std::vector<std::optional<double>> durations;
  for (auto& c : held.clips) {
    auto p = probe_media(c.path);
    // An entry is added even when the probe fails, because fcpxml_text matches durations to clips
    // by index.
    durations.push_back(p ? p->duration : std::nullopt);
    // With no usable length the clip keeps its requested times.
    if (!durations.back() || !std::isfinite(*durations.back())) continue;
    const double length = *durations.back();
    if (c.start >= length && length > 0)
      return fail(fmt::format("the clip starts at {}s, after the end of the source ({}s): {}", fixed(c.start, 3),
                              fixed(length, 3), c.path));
    // A clip from 3 to 8 on a 5 s source becomes 3 to 5, which also shortens its place on the
    // timeline.
    c.end = std::min(c.end, length);
  }
  std::string text = is_edl_format(held.format) ? edl_text(held, fps) : fcpxml_text(held, fps, durations);
  TRY_STATUS(write_file_atomic(req.out, text));
  return req.out;
}

}  // namespace tovimar
