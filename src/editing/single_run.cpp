#include "editing/single_run.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "editing/numbers.hpp"
#include "editing/render_tools.hpp"
#include "media/tools.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

// Decoder threads per input: one input decodes at a time, and each one's
// threads hold frames from the start of the run.
constexpr std::string_view kDecodeThreads = "2";

void add_clip_input(ProcessCommand& cmd, const ClipPlan& p) {
  cmd.add_args({"-threads"}).arg(std::string(kDecodeThreads));
  if (p.still) cmd.add_args({"-loop", "1"});
  else cmd.add_args({"-ss"}).arg(fixed(p.start, 3));
  cmd.add_args({"-t"}).arg(fixed(p.length, 3));
  cmd.add_args({"-i"}).arg(tool_path(p.clip->path));
}

// Clip i's picture and sound as [cv{i}] and [ca{i}], each exactly its length
// on a clock of its own.
std::string clip_chains(const ClipPlan& p, std::size_t i, FrameSize frame, double fps) {
  const std::string len = fixed(p.length, 3);
  std::string g = fmt::format("[{0}:v]{1},setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration={2},trim=duration={2}[cv{0}];",
                              i, clip_video_filter(p, frame, fps), len);
  if (p.own_sound)
    g += fmt::format("[{0}:a]aformat=sample_rates=48000:channel_layouts=stereo,asetpts=PTS-STARTPTS,apad,"
                     "atrim=duration={1}[ca{0}];",
                     i, len);
  else
    g += fmt::format("anullsrc=channel_layout=stereo:sample_rate=48000,atrim=duration={1}[ca{0}];", i, len);
  return g;
}

}  // namespace

ProcessCommand single_run_command(const TimelinePlan& plan, FrameSize frame, const FinalMix& mix) {
  const std::size_t n = plan.clips.size();
  ProcessCommand cmd = ffmpeg_command(mix.work_dir);
  cmd.add_args({"-progress", "pipe:1"});
  for (const auto& p : plan.clips) add_clip_input(cmd, p);
  add_mix_inputs(cmd, mix);

  std::string graph, pieces;
  for (std::size_t i = 0; i < n; ++i) {
    graph += clip_chains(plan.clips[i], i, frame, plan.fps);
    pieces += fmt::format("[cv{0}][ca{0}]", i);
  }
  graph += fmt::format("{}concat=n={}:v=1:a=1[vc][ac]", pieces, n);
  if (mix.script) graph += fmt::format(";[vc]ass={}[v]", *mix.script);
  if (auto g = mix_audio_graph(mix, {"[ac]", n}))
    graph += fmt::format(";{};[a]{}[aout]", *g, loudness_filter());
  else
    graph += fmt::format(";[ac]{}[aout]", loudness_filter());

  cmd.add_args({"-filter_complex"}).arg(graph);
  cmd.add_args({"-map", mix.script ? "[v]" : "[vc]"});
  for (auto& a : video_encoder_args(true)) cmd.arg(a);
  // A film whose picture is not drawn on has the time base its segments gave it.
  if (!mix.script)
    cmd.add_args({"-video_track_timescale"}).arg(std::to_string(std::max<std::int64_t>(round_i64(plan.fps * 1000), 1000)));
  cmd.add_args({"-map", "[aout]", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4"});
  cmd.arg(tool_path(mix.out));
  return cmd;
}

SingleRunEnd run_single(const ProcessCommand& cmd, const fs::path& out, const std::function<void(double)>& at) {
  ProcessOptions options;
  options.keep_stdout = false;
  options.on_stdout_line = [&](std::string_view line) {
    constexpr std::string_view key = "out_time_us=";
    if (!line.starts_with(key)) return true;
    line.remove_prefix(key.size());
    std::int64_t us = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), us);
    if (ec == std::errc() && end == line.data() + line.size() && us >= 0 && at) at(static_cast<double>(us) / 1e6);
    return true;
  };
  auto ran = run_process(cmd, options);
  if (!ran) return {SingleRunEnd::Kind::not_started, ran.error()};
  if (ran->cancelled) return {SingleRunEnd::Kind::stopped, ran->status_text()};
  std::error_code ec;
  if (!ran->success() || !fs::exists(out, ec)) return {SingleRunEnd::Kind::failed, stderr_tail(ran->stderr_text)};
  return {SingleRunEnd::Kind::done, {}};
}

bool film_is_whole(const fs::path& film, double length, std::size_t clips, double fps) {
  ProcessCommand cmd = helper_command("ffprobe");
  cmd.add_args({"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json"}).arg(tool_path(film));
  auto out = run_process(cmd, {.timeout = std::chrono::minutes(2), .keep_stderr = false});
  if (!out || !out->success()) return false;
  auto root = nlohmann::json::parse(out->stdout_text, nullptr, false);
  if (!root.is_object() || !root.contains("streams") || !root["streams"].is_array()) return false;
  int video = 0, audio = 0;
  const double tolerance = static_cast<double>(clips) / fps + 0.05;
  bool lengths_ok = true;
  for (const auto& s : root["streams"]) {
    auto type = s.value("codec_type", "");
    if (type == "video") ++video;
    else if (type == "audio") ++audio;
    else continue;
    double d = parse_decimal(s.value("duration", "0")).value_or(0);
    lengths_ok = lengths_ok && std::fabs(d - length) <= tolerance;
  }
  return video == 1 && audio == 1 && lengths_ok;
}

}  // namespace tovimar
