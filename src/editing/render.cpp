#include "editing/render.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "editing/final_mix.hpp"
#include "editing/numbers.hpp"
#include "editing/output_guard.hpp"
#include "editing/render_plan.hpp"
#include "editing/render_tools.hpp"
#include "editing/single_run.hpp"
#include "editing/subtitles.hpp"
#include "editing/timeline.hpp"
#include "media/tools.hpp"
#include "util/atomic_file.hpp"
#include "util/parallel.hpp"
#include "util/quit.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr std::string_view kTarget = "tovimar_lib::editing::render";

std::atomic<std::uint64_t> g_render_counter{0};

// Removes the work folder however the render ends.
struct WorkFolder {
  fs::path path;
  void remove() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
    path.clear();
  }
  ~WorkFolder() { remove(); }
};

// Why a file cannot be read as an input, or nothing when it can.
std::optional<std::string> input_problem(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return "No such file or directory";
  if (!fs::is_regular_file(st)) return "not a regular file";
  return std::nullopt;
}

// The ffmpeg run that makes one segment.
ProcessCommand segment_command(const ClipPlan& p, const fs::path& work, FrameSize frame, double fps) {
  std::string video = clip_video_filter(p, frame, fps);
  // A source that ends early is held on its last frame (and silence) to the clip's length.
  std::string graph = fmt::format("[0:v]{},tpad=stop_mode=clone:stop_duration={}[v]", video, fixed(p.length, 3));
  if (p.own_sound)
    graph += fmt::format(";[0:a]apad[ca];[ca][1:a]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,atrim=0:{}[a]",
                         fixed(p.length, 3));
  ProcessCommand cmd = ffmpeg_command(work);
  if (p.still) cmd.add_args({"-loop", "1"});
  else cmd.add_args({"-ss"}).arg(fixed(p.start, 3));
  cmd.add_args({"-i"}).arg(tool_path(p.clip->path));
  cmd.add_args({"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000", "-t"}).arg(fixed(p.length, 3));
  cmd.add_args({"-filter_complex"}).arg(graph);
  cmd.add_args({"-map", "[v]", "-map", p.own_sound ? "[a]" : "1:a"});
  for (auto& a : video_encoder_args(true)) cmd.arg(a);
  cmd.add_args({"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2", "-video_track_timescale"});
  cmd.arg(std::to_string(std::max<std::int64_t>(round_i64(fps * 1000), 1000)));
  cmd.add_args({"-f", "mp4"}).arg(tool_path(p.segment));
  return cmd;
}

// A segment holds one video and one audio stream of the clip's length (within a
// frame and an audio packet).
Status check_segment(const ClipPlan& p, double fps) {
  ProcessCommand cmd = helper_command("ffprobe");
  cmd.add_args({"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json"}).arg(tool_path(p.segment));
  auto out = run_process(cmd, {.timeout = std::chrono::minutes(2), .keep_stderr = false});
  if (!out || !out->success()) return fail("the segment cannot be read back");
  auto root = nlohmann::json::parse(out->stdout_text, nullptr, false);
  int video = 0, audio = 0;
  std::vector<double> lengths;
  if (root.is_object() && root.contains("streams") && root["streams"].is_array()) {
    for (const auto& s : root["streams"]) {
      auto type = s.value("codec_type", "");
      if (type == "video") ++video;
      else if (type == "audio") ++audio;
      else continue;
      lengths.push_back(parse_decimal(s.value("duration", "0")).value_or(0));
    }
  }
  double tolerance = 1 / fps + 0.05;
  bool lengths_ok = std::all_of(lengths.begin(), lengths.end(), [&](double d) { return std::fabs(d - p.length) <= tolerance; });
  if (video == 1 && audio == 1 && lengths_ok) return {};
  std::string found;
  for (double d : lengths) found += fmt::format("{}{:.3f}s", found.empty() ? "" : ", ", d);
  return fail(fmt::format("the segment holds {} video and {} audio streams ({}), expected one of each lasting {:.3f}s",
                          video, audio, found, p.length));
}

// Encodes every segment, `parallel` at a time; progress "trim i" goes out in clip
// order as each one starts. The first failure (in clip order) stops the rest.
Status render_segments(std::vector<ClipPlan>& plans, const fs::path& work, FrameSize frame, double fps,
                       unsigned parallel, const std::function<void(std::size_t)>& started) {
  std::mutex m;
  std::size_t next = 0;
  std::optional<std::pair<std::size_t, std::string>> failure;
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(m);
        if (failure || next >= plans.size()) return;
        i = next++;
        started(i);
      }
      const ClipPlan& p = plans[i];
      auto failed = [&](const std::string& why) { return fmt::format("处理切片失败 {}：{}", p.clip->path, why); };
      Status st = run_ffmpeg_step(segment_command(p, work, frame, fps), p.segment, failed);
      if (st) {
        st = check_segment(p, fps);
        if (!st) st = fail(failed(st.error()));
      }
      if (!st) {
        std::lock_guard lock(m);
        if (!failure || i < failure->first) failure.emplace(i, st.error());
      }
    }
  };
  // `parallel` workers, each taking the next segment in clip order.
  for_each_parallel(std::max(1u, parallel), parallel, [&](std::size_t) { worker(); });
  if (failure) return fail(failure->second);
  return {};
}

unsigned default_parallelism() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores / 3, 1u, 4u);
}

}  // namespace

std::string next_render_id() { return fmt::format("{}-{}", ::getpid(), g_render_counter.fetch_add(1)); }

nlohmann::json export_progress_payload(std::string_view stage, std::size_t done, std::size_t total,
                                       std::string_view render_id) {
  return {{"done", done}, {"total", total}, {"stage", stage}, {"render_id", render_id}};
}

namespace {

// The files the render reads: existing regular files, none of them the output or
// its side-car.
Result<std::vector<fs::path>> checked_inputs(const ExportRequest& req) {
  std::vector<fs::path> inputs;
  for (const auto& c : req.clips) {
    if (auto why = input_problem(c.path)) return fail(fmt::format("处理切片失败 {}：{}", c.path, *why));
    inputs.emplace_back(c.path);
  }
  std::vector<std::string> sounds;
  if (req.audio) sounds.push_back(req.audio->path);
  for (const auto& nc : req.narration) sounds.push_back(nc.path);
  for (const auto& s : sounds) {
    if (auto why = input_problem(s)) return fail(fmt::format("合成失败：{}: {}", s, *why));
    inputs.emplace_back(s);
  }
  TRY_STATUS(check_output_file(req.out, inputs));
  return inputs;
}

// An empty work folder at `path`.
Status fresh_work_folder(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// The segments joined without encoding again into the work folder's film.
Result<fs::path> join_segments(const std::vector<ClipPlan>& plans, const fs::path& work) {
  fs::path list = work / "concat.txt", film = work / "film.mp4";
  // The segments sit beside the list and are named by it alone, so the list
  // is read in safe mode (plain relative names only).
  std::string lines;
  for (const auto& p : plans) lines += fmt::format("file '{}'\n", p.segment.filename().string());
  TRY_STATUS(write_file_atomic(list, lines));
  ProcessCommand join = ffmpeg_command(work);
  join.add_args({"-f", "concat", "-safe", "1", "-i"}).arg(tool_path(list));
  join.add_args({"-c", "copy", "-movflags", "+faststart"}).arg(tool_path(film));
  auto joined = run_ffmpeg_step(join, film, [](const std::string& tail) { return "拼接失败：" + tail; }, true);
  std::error_code ec;
  fs::remove(list, ec);
  TRY_STATUS(joined);
  return film;
}

// The subtitles' side-car beside the output; a side-car that cannot be written
// is only logged.
void write_subtitle_sidecar(const ExportRequest& req, const std::vector<fs::path>& inputs) {
  if (req.subtitles.empty()) return;
  fs::path srt = srt_sidecar_path(req.out);
  if (auto refused = refuse_input_as_output(srt, inputs); !refused)
    log_warn(kTarget, "subtitle side-car {} not written: it is one of the inputs", srt.string());
  else if (auto written = write_srt_sidecar(req.subtitles, srt); !written)
    log_warn(kTarget, "subtitle side-car {} not written: {}", srt.string(), written.error());
}

// The final run: subtitles burnt in when asked (without them, and a warning,
// when that fails), the background track and the narration mixed.
Result<RenderOutcome> mix_final(const ExportRequest& req, const fs::path& work, const fs::path& film,
                                FrameSize frame) {
  FinalMix mix{work, film, req.out, req.audio, std::nullopt, req.narration, req.duck};
  if (req.burn_subtitles && !req.subtitles.empty()) {
    TRY_STATUS(write_ass_subtitles(req.subtitles, req.subtitle_style, frame.width, frame.height, work / "subs.ass"));
    mix.script = "subs.ass";
  }
  RenderOutcome outcome{req.out, std::nullopt};
  auto mixed = render_final_mix(mix);
  if (!mixed && mix.script) {
    log_warn(kTarget, "burning in the subtitles failed, rendering without them: {}", mixed.error());
    outcome.warning = "The subtitles could not be burnt in; the video was rendered without them (" + mixed.error() + ")";
    mix.script.reset();
    mixed = render_final_mix(mix);
  }
  TRY_STATUS(mixed);
  return outcome;
}

}  // namespace

namespace {

using Progress = std::function<void(std::string_view, std::size_t)>;

// The whole film in one run (editing/single_run.hpp). Nothing when that run did
// not make a whole film: the render then goes stage by stage, which also names
// the clip or the stage at fault.
std::optional<Result<RenderOutcome>> render_in_one_run(const ExportRequest& req, const TimelinePlan& plan,
                                                       const fs::path& work, FrameSize frame,
                                                       const std::vector<fs::path>& inputs, const Progress& progress) {
  const std::size_t n = plan.clips.size();
  FinalMix mix{work, {}, req.out, req.audio, std::nullopt, req.narration, req.duck};
  if (req.burn_subtitles && !req.subtitles.empty()) {
    auto written = write_ass_subtitles(req.subtitles, req.subtitle_style, frame.width, frame.height, work / "subs.ass");
    if (!written) return fail(written.error());
    mix.script = "subs.ass";
  }
  // "trim i" goes out as the film reaches clip i.
  std::vector<double> starts;
  double at = 0;
  for (const auto& c : plan.clips) {
    starts.push_back(at);
    at += c.length;
  }
  std::size_t reached = 0;
  auto reach = [&](double t) {
    while (reached < n && t + 1e-6 >= starts[reached]) progress("trim", reached++);
  };
  reach(0);

  std::error_code ec;
  const bool out_existed = fs::exists(req.out, ec);
  const SingleRunEnd end = run_single(single_run_command(plan, frame, mix), req.out, reach);
  if (end.kind == SingleRunEnd::Kind::not_started) return fail("ffmpeg 启动失败：" + end.text);
  if (end.kind == SingleRunEnd::Kind::stopped || quit_requested()) return fail(quit_stop_message);
  if (end.kind == SingleRunEnd::Kind::done && film_is_whole(req.out, plan.length(), n, plan.fps)) {
    reach(std::numeric_limits<double>::infinity());
    progress("concat", n);
    write_subtitle_sidecar(req, inputs);
    progress("compose", n);
    return RenderOutcome{req.out, std::nullopt};
  }
  log_warn(kTarget, "the film could not be made in one run, rendering it clip by clip: {}",
           end.kind == SingleRunEnd::Kind::failed ? end.text : "the film is not whole");
  // The stages write the output only at their end, and only when they get there.
  if (!out_existed) fs::remove(req.out, ec);
  fs::remove(work / "subs.ass", ec);
  return std::nullopt;
}

// Clip by clip: every clip encoded into a segment, the segments joined, then
// the final mix.
Result<RenderOutcome> render_in_stages(const ExportRequest& req, TimelinePlan& plan, const fs::path& work,
                                       FrameSize frame, unsigned parallel, const std::vector<fs::path>& inputs,
                                       const Progress& progress) {
  const std::size_t n = plan.clips.size();
  for (std::size_t i = 0; i < n; ++i) plan.clips[i].segment = work / fmt::format("seg_{:03}.mp4", i);
  TRY_STATUS(render_segments(plan.clips, work, frame, plan.fps, std::min<unsigned>(parallel, n),
                             [&](std::size_t i) { progress("trim", i); }));
  progress("concat", n);
  const fs::path film = TRY(join_segments(plan.clips, work));
  write_subtitle_sidecar(req, inputs);
  progress("compose", n);
  return mix_final(req, work, film, frame);
}

}  // namespace

Result<RenderOutcome> compose_export(const ExportRequest& req, const RenderContext& ctx) {
  if (req.clips.empty()) return fail("时间线为空");
  const std::size_t n = req.clips.size();
  const Progress progress = [&](std::string_view stage, std::size_t done) {
    if (ctx.emit_progress) ctx.emit_progress(export_progress_payload(stage, done, n, ctx.render_id));
  };

  const std::vector<fs::path> inputs = TRY(checked_inputs(req));
  const FrameSize frame = output_geometry(req.aspect, clamp_resolution(req.resolution));
  TimelinePlan plan = TRY(plan_timeline(req));

  if (!ctx.cache_dir) return fail("cannot determine the application cache folder");
  WorkFolder work{*ctx.cache_dir / "export" / (ctx.render_id.empty() ? next_render_id() : ctx.render_id)};
  TRY_STATUS(fresh_work_folder(work.path));

  std::optional<Result<RenderOutcome>> rendered;
  if (n <= kClipsPerRun && !ctx.clip_by_clip) rendered = render_in_one_run(req, plan, work.path, frame, inputs, progress);
  if (!rendered) {
    const unsigned parallel = ctx.parallel_segments ? ctx.parallel_segments : default_parallelism();
    rendered = render_in_stages(req, plan, work.path, frame, parallel, inputs, progress);
  }
  RenderOutcome outcome = TRY(std::move(*rendered));
  work.remove();
  progress("done", n);
  return outcome;
}

}  // namespace tovimar
