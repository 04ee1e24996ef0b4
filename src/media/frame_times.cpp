#include "media/frame_times.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "media/clip_reader.hpp"
#include "media/tools.hpp"
#include "util/parallel.hpp"

namespace tovimar {

namespace {

bool single_frame(std::string_view kind, std::optional<double> duration) {
  return kind == "image" || !duration || !(*duration > 0);
}

// Scene detection decodes the whole clip at a small size; this bounds a clip that hangs.
constexpr auto scene_timeout = std::chrono::minutes(15);

}  // namespace

std::vector<double> sample_times(std::string_view kind, std::optional<double> duration) {
  if (single_frame(kind, duration)) return {0.0};
  double d = *duration;
  double half = std::floor(d * 0.5);
  std::size_t n = half <= 0 ? 0 : half >= 1e18 ? max_frames_per_file : static_cast<std::size_t>(half);
  n = std::clamp<std::size_t>(n, 1, max_frames_per_file);
  std::vector<double> times;
  times.reserve(n);
  for (std::size_t i = 0; i < n; ++i) times.push_back(d / static_cast<double>(n) * (static_cast<double>(i) + 0.5));
  return times;
}

std::vector<double> scene_cuts_from_log(std::string_view text) {
  std::vector<double> cuts;
  constexpr std::string_view key = "pts_time:";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    auto at = line.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + key.size());
    std::size_t len = 0;
    while (len < rest.size() && ((rest[len] >= '0' && rest[len] <= '9') || rest[len] == '.')) ++len;
    std::string_view number = rest.substr(0, len);
    double v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) continue;
    if (v > 0.05) cuts.push_back(v);
  }
  return cuts;
}

std::vector<double> times_from_cuts(std::vector<double> cuts, double duration) {
  if (cuts.size() >= 2) {
    std::sort(cuts.begin(), cuts.end());
    std::vector<double> kept{cuts.front()};
    for (std::size_t i = 1; i < cuts.size(); ++i)
      if (cuts[i] - kept.back() >= 0.01) kept.push_back(cuts[i]);
    cuts = std::move(kept);
  }
  if (cuts.empty()) return sample_times("clip", duration);

  std::vector<double> bounds{0.0};
  for (double c : cuts)
    if (c > 0 && c < duration) bounds.push_back(c);
  bounds.push_back(duration);
  std::sort(bounds.begin(), bounds.end());
  std::vector<double> kept{bounds.front()};
  for (std::size_t i = 1; i < bounds.size(); ++i)
    if (bounds[i] - kept.back() >= 0.000001) kept.push_back(bounds[i]);

  std::vector<double> times;
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    double a = kept[i], b = kept[i + 1], d = b - a;
    if (!(d > 0)) continue;
    auto n = static_cast<std::size_t>(std::max(1.0, std::round(d * 0.5)));
    for (std::size_t k = 0; k < n; ++k)
      times.push_back(a + (d / static_cast<double>(n)) * (static_cast<double>(k) + 0.5));
  }
  if (times.size() > max_frames_per_file) {
    std::size_t c = times.size();
    std::vector<double> picked;
    for (std::size_t i = 0; i < max_frames_per_file; ++i) picked.push_back(times[i * c / max_frames_per_file]);
    times = std::move(picked);
  }
  std::vector<double> out;
  for (double t : times)
    if (out.empty() || t - out.back() >= 0.000000001) out.push_back(t);
  return out;
}

namespace {

// The detector's score of a frame depends on the two frames before it, so a
// stretch is read from this long before its start (enough frames at any usual rate).
constexpr double scene_lead_in = 5.0;

struct SceneLog {
  std::string text;  // ffmpeg's standard error
  bool success = false;
};

// One ffmpeg run of the scene detector; `from`/`to` bound a stretch, read with the
// file's own timestamps. Nothing when ffmpeg could not be run.
std::optional<SceneLog> scene_log(const std::filesystem::path& path, std::optional<double> from,
                                     std::optional<double> to) {
  auto cmd = helper_command("ffmpeg");
  cmd.add_args({"-nostdin", "-hide_banner", "-nostats", "-an", "-sn"});
  // Stretches run side by side: a couple of decoder threads each keep the cores
  // busy with less of the cost of many threads per run.
  if (from || to) cmd.add_args({"-threads", "2"});
  if (from) cmd.add_args({"-copyts", "-ss", fmt::format("{:.6f}", *from)});
  if (to) cmd.add_args({"-to", fmt::format("{:.6f}", *to)});
  cmd.arg("-i");
  cmd.arg(tool_path(path));
  cmd.add_args({"-filter:v", fmt::format("scale=-2:120,select='gt(scene,{})',showinfo", scene_threshold), "-f",
                "null", "-"});
  auto out = run_process(cmd, {.timeout = scene_timeout, .keep_stdout = false});
  if (!out) return std::nullopt;
  return SceneLog{lossy_utf8(out->stderr_text), out->success()};
}

// Whether ffmpeg's description of the input says its timestamps start at 0 (then
// the file's own timestamps are the ones a single run reports).
bool starts_at_zero(std::string_view log) {
  auto at = log.find(", start: ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = log.substr(at + 9);
  std::size_t len = 0;
  while (len < rest.size() && ((rest[len] >= '0' && rest[len] <= '9') || rest[len] == '.' || rest[len] == '-')) ++len;
  double v = 1;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + len, v, std::chars_format::fixed);
  return ec == std::errc() && end == rest.data() + len && v == 0.0;
}

}  // namespace

unsigned scene_parts(double duration) { return duration >= 30 ? media_runs_at_once() : 1; }

std::vector<double> scene_cuts(const std::filesystem::path& path, double duration, unsigned parts) {
  auto whole = [&] {
    auto log = scene_log(path, std::nullopt, std::nullopt);
    return log ? scene_cuts_from_log(log->text) : std::vector<double>{};
  };
  if (parts <= 1 || !(duration > 0)) return whole();
  std::vector<double> bounds;
  for (unsigned i = 0; i <= parts; ++i) bounds.push_back(duration * i / parts);
  std::vector<std::optional<SceneLog>> logs(parts);
  for_each_parallel(parts, parts, [&](std::size_t i) {
    // The last stretch runs to the end of the file, whatever its probed length.
    const std::optional<double> to = i + 1 < parts ? std::optional<double>(bounds[i + 1] + 1.0) : std::nullopt;
    const std::optional<double> from =
        i > 0 ? std::optional<double>(std::max(0.0, bounds[i] - scene_lead_in)) : std::nullopt;
    logs[i] = scene_log(path, from, to);
  });
  std::vector<double> cuts;
  for (unsigned i = 0; i < parts; ++i) {
    if (!logs[i] || !logs[i]->success || !starts_at_zero(logs[i]->text)) return whole();
    for (double c : scene_cuts_from_log(logs[i]->text))
      if ((i == 0 || c >= bounds[i]) && (i + 1 == parts || c < bounds[i + 1])) cuts.push_back(c);
  }
  return cuts;
}

std::vector<double> frame_times(const std::filesystem::path& path, std::string_view kind,
                                std::optional<double> duration) {
  if (single_frame(kind, duration)) return {0.0};
  if (*duration > scene_detection_max_duration) return sample_times(kind, duration);
  auto cuts = read_scene_cuts(path, media_runs_at_once());
  if (!cuts) cuts = scene_cuts(path, *duration, scene_parts(*duration));
  return times_from_cuts(std::move(*cuts), *duration);
}

}  // namespace tovimar
