#include "editing/single_run.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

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

// Every clip an input of its own, and the graph that joins their pictures and
// sounds into [vc] and [ac].
std::string clips_graph(ProcessCommand& cmd, const TimelinePlan& plan, FrameSize frame) {
  std::string graph, pieces;
  for (std::size_t i = 0; i < plan.clips.size(); ++i) {
    add_clip_input(cmd, plan.clips[i]);
    graph += clip_chains(plan.clips[i], i, frame, plan.fps);
    pieces += fmt::format("[cv{0}][ca{0}]", i);
  }
  return graph + fmt::format("{}concat=n={}:v=1:a=1[vc][ac]", pieces, plan.clips.size());
}

std::string video_timescale(double fps) { return std::to_string(std::max<std::int64_t>(round_i64(fps * 1000), 1000)); }

}  // namespace

ProcessCommand single_run_command(const TimelinePlan& plan, FrameSize frame, const FinalMix& mix) {
  const std::size_t n = plan.clips.size();
  ProcessCommand cmd = ffmpeg_command(mix.work_dir);
  cmd.add_args({"-progress", "pipe:1"});
  std::string graph = clips_graph(cmd, plan, frame);
  add_mix_inputs(cmd, mix);

  if (mix.script) graph += fmt::format(";[vc]ass={}[v]", *mix.script);
  if (auto g = mix_audio_graph(mix, {"[ac]", n}))
    graph += fmt::format(";{};[a]{}[aout]", *g, loudness_filter());
  else
    graph += fmt::format(";[ac]{}[aout]", loudness_filter());

  cmd.add_args({"-filter_complex"}).arg(graph);
  cmd.add_args({"-map", mix.script ? "[v]" : "[vc]"});
  for (auto& a : video_encoder_args(true)) cmd.arg(a);
  // A film whose picture is not drawn on has the time base its parts gave it.
  if (!mix.script) cmd.add_args({"-video_track_timescale"}).arg(video_timescale(plan.fps));
  cmd.add_args({"-map", "[aout]", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4"});
  cmd.arg(tool_path(mix.out));
  return cmd;
}

ProcessCommand part_run_command(const TimelinePlan& part, FrameSize frame, const fs::path& work, const PartShape& shape,
                                const fs::path& out) {
  ProcessCommand cmd = ffmpeg_command(work);
  cmd.add_args({"-progress", "pipe:1"});
  std::string graph = clips_graph(cmd, part, frame);
  // On the film's frame grid (the joins between clips may fall between two
  // frames), held on its last frame to its count.
  graph += fmt::format(";[vc]fps={},tpad=stop_mode=clone:stop=4,trim=end_frame={}", fps_text(part.fps), shape.frames);
  // The script is drawn at the film's times: the frames count from the part's
  // first frame in the film (the time base is one frame).
  if (shape.script) graph += fmt::format(",setpts=PTS+{},ass={},setpts=PTS-STARTPTS", shape.first_frame, *shape.script);
  graph += fmt::format("[v];[ac]apad=whole_len={0},atrim=end_sample={0}[a]", shape.samples);

  cmd.add_args({"-filter_complex"}).arg(graph);
  cmd.add_args({"-map", "[v]"});
  for (auto& a : video_encoder_args(true)) cmd.arg(a);
  cmd.add_args({"-video_track_timescale"}).arg(video_timescale(part.fps));
  // Uncompressed sound: the parts join sample for sample.
  cmd.add_args({"-map", "[a]", "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2", "-f", "mov"});
  cmd.arg(tool_path(out));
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

namespace {

// The video and audio streams of a file and their lengths in seconds; nothing
// when it cannot be read.
struct StreamLengths {
  std::vector<double> video, audio;
};

std::optional<StreamLengths> stream_lengths(const fs::path& file) {
  ProcessCommand cmd = helper_command("ffprobe");
  cmd.add_args({"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json"}).arg(tool_path(file));
  auto out = run_process(cmd, {.timeout = std::chrono::minutes(2), .keep_stderr = false});
  if (!out || !out->success()) return std::nullopt;
  auto root = nlohmann::json::parse(out->stdout_text, nullptr, false);
  if (!root.is_object() || !root.contains("streams") || !root["streams"].is_array()) return std::nullopt;
  StreamLengths lengths;
  for (const auto& s : root["streams"]) {
    auto type = s.value("codec_type", "");
    double d = parse_decimal(s.value("duration", "0")).value_or(0);
    if (type == "video") lengths.video.push_back(d);
    else if (type == "audio") lengths.audio.push_back(d);
  }
  return lengths;
}

}  // namespace

bool film_is_whole(const fs::path& film, double length, std::size_t clips, double fps) {
  auto lengths = stream_lengths(film);
  if (!lengths || lengths->video.size() != 1 || lengths->audio.size() != 1) return false;
  const double tolerance = static_cast<double>(clips) / fps + 0.05;
  return std::fabs(lengths->video[0] - length) <= tolerance && std::fabs(lengths->audio[0] - length) <= tolerance;
}

std::optional<std::string> part_problem(const fs::path& part, const PartShape& shape, double fps) {
  auto lengths = stream_lengths(part);
  if (!lengths) return "the segment cannot be read back";
  const double video = static_cast<double>(shape.frames) / fps, audio = static_cast<double>(shape.samples) / 48000;
  if (lengths->video.size() == 1 && lengths->audio.size() == 1 && std::fabs(lengths->video[0] - video) < 0.5 / fps &&
      std::fabs(lengths->audio[0] - audio) < 1.5 / 48000)
    return std::nullopt;
  std::string found;
  for (double d : lengths->video) found += fmt::format("{}video {:.6f}s", found.empty() ? "" : ", ", d);
  for (double d : lengths->audio) found += fmt::format("{}audio {:.6f}s", found.empty() ? "" : ", ", d);
  return fmt::format("the segment holds {} video and {} audio streams ({}), expected one of each lasting {:.6f}s",
                     lengths->video.size(), lengths->audio.size(), found, video);
}

}  // namespace tovimar
