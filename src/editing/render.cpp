#include "editing/render.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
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

// The script of the subtitles to burn in, written into the work folder: its
// name there, or nothing when none are burnt in.
Result<std::optional<std::string>> subtitle_script(const ExportRequest& req, const fs::path& work, FrameSize frame) {
  if (!req.burn_subtitles || req.subtitles.empty()) return std::optional<std::string>{};
  TRY_STATUS(write_ass_subtitles(req.subtitles, req.subtitle_style, frame.width, frame.height, work / "subs.ass"));
  return std::optional<std::string>{"subs.ass"};
}

// The final run, reading the parts through their list: the subtitles burnt in
// when `burn` (without them, and a warning, when that fails), the background
// track and the narration mixed.
Result<RenderOutcome> mix_final(const ExportRequest& req, const fs::path& work, const fs::path& list,
                                FrameSize frame, bool burn) {
  FinalMix mix{work, list, req.out, req.audio, std::nullopt, req.narration, req.duck, true};
  if (burn) mix.script = TRY(subtitle_script(req, work, frame));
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
// not make a whole film: the render then goes clip by clip, which also names
// the clip or the stage at fault.
std::optional<Result<RenderOutcome>> render_in_one_run(const ExportRequest& req, const TimelinePlan& plan,
                                                       const fs::path& work, FrameSize frame,
                                                       const std::vector<fs::path>& inputs, const Progress& progress) {
  const std::size_t n = plan.clips.size();
  FinalMix mix{work, {}, req.out, req.audio, std::nullopt, req.narration, req.duck};
  auto script = subtitle_script(req, work, frame);
  if (!script) return fail(script.error());
  mix.script = *script;
  // "trim i" goes out as the film reaches clip i.
  const std::vector<double> starts = plan.starts();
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

// A stretch of consecutive clips made in one run.
struct Part {
  TimelinePlan plan;      // its clips, at the film's rate
  std::size_t first = 0;  // the film's index of its first clip
  PartShape shape;
  fs::path file;
};

// The clips in consecutive parts of at most `per_part`, as even as they come.
// Each part ends on the frame nearest the timeline time of its last clip's end
// (and lasts a frame at least), and its sound lasts as long as its frames.
std::vector<Part> split_parts(const TimelinePlan& plan, std::size_t per_part, const fs::path& work) {
  const std::size_t n = plan.clips.size();
  const std::size_t count = (n + per_part - 1) / per_part;
  const auto samples_at = [&](std::int64_t frame) { return round_i64(static_cast<double>(frame) * 48000 / plan.fps); };
  std::vector<Part> parts(count);
  std::size_t first = 0;
  double end = 0;
  std::int64_t frame = 0;
  for (std::size_t k = 0; k < count; ++k) {
    Part& part = parts[k];
    const std::size_t size = n / count + (k < n % count ? 1 : 0);
    part.first = first;
    part.plan.fps = plan.fps;
    part.plan.clips.assign(plan.clips.begin() + static_cast<std::ptrdiff_t>(first),
                           plan.clips.begin() + static_cast<std::ptrdiff_t>(first + size));
    end += part.plan.length();
    const std::int64_t next = std::max(frame + 1, round_i64(end * plan.fps));
    part.shape = {frame, next - frame, samples_at(next) - samples_at(frame), std::nullopt};
    part.file = work / fmt::format("part_{:03}.mov", k);
    first += size;
    frame = next;
  }
  return parts;
}

// "trim i" in clip order once clips 0..i have all been reached, whichever part reaches them.
class ClipsReached {
 public:
  ClipsReached(std::size_t n, const Progress& progress) : reached_(n, false), progress_(progress) {}
  void reach(std::size_t clip) {
    std::lock_guard lock(m_);
    reached_[clip] = true;
    while (next_ < reached_.size() && reached_[next_]) progress_("trim", next_++);
  }

 private:
  std::mutex m_;
  std::vector<bool> reached_;
  std::size_t next_ = 0;
  const Progress& progress_;
};

struct PartsEnd {
  enum class Kind { done, stopped, failed } kind = Kind::done;
  std::string text;  // the first failure in clip order
};

// Makes every part, `parallel` at a time, each starting in clip order; the first
// failure (in clip order) stops the rest from starting.
PartsEnd make_parts(std::vector<Part>& parts, const fs::path& work, FrameSize frame, unsigned parallel,
                    ClipsReached& reached) {
  std::mutex m;
  std::size_t next = 0;
  bool stopped = false;
  std::optional<std::pair<std::size_t, std::string>> failure;
  auto worker = [&] {
    for (;;) {
      std::size_t k;
      {
        std::lock_guard lock(m);
        if (stopped || failure || next >= parts.size()) return;
        k = next++;
      }
      const Part& part = parts[k];
      const std::vector<double> starts = part.plan.starts();
      std::size_t passed = 0;
      auto reach = [&](double t) {
        while (passed < starts.size() && t + 1e-6 >= starts[passed]) reached.reach(part.first + passed++);
      };
      reach(0);
      const SingleRunEnd end = run_single(part_run_command(part.plan, frame, work, part.shape, part.file), part.file, reach);
      std::optional<std::string> problem;
      if (end.kind == SingleRunEnd::Kind::stopped || quit_requested()) {
        std::lock_guard lock(m);
        stopped = true;
        return;
      }
      if (end.kind == SingleRunEnd::Kind::not_started) problem = "ffmpeg 启动失败：" + end.text;
      else if (end.kind == SingleRunEnd::Kind::failed) problem = end.text;
      else problem = part_problem(part.file, part.shape, part.plan.fps);
      if (problem) {
        std::lock_guard lock(m);
        if (!failure || k < failure->first) failure.emplace(k, *problem);
      }
    }
  };
  for_each_parallel(std::max(1u, parallel), parallel, [&](std::size_t) { worker(); });
  if (stopped) return {PartsEnd::Kind::stopped, quit_stop_message};
  if (failure) {
    const Part& part = parts[failure->first];
    // A part of one clip names it.
    if (part.plan.clips.size() == 1)
      return {PartsEnd::Kind::failed, fmt::format("处理切片失败 {}：{}", part.plan.clips[0].clip->path, failure->second)};
    return {PartsEnd::Kind::failed, failure->second};
  }
  return {};
}

// The concat list of the parts, each with its exact length: the next part starts
// where this one's frames end, and the sound runs on sample for sample.
Result<fs::path> write_part_list(const std::vector<Part>& parts, const fs::path& work, double fps) {
  fs::path list = work / "parts.txt";
  std::string lines;
  for (const auto& p : parts)
    lines += fmt::format("file '{}'\nduration {}\n", p.file.filename().string(),
                         fixed(static_cast<double>(p.shape.frames) / fps, 6));
  TRY_STATUS(write_file_atomic(list, lines));
  return list;
}

// The film in parts of at most `per_part` clips, joined without encoding the
// picture again by the final mix. Parts of several clips draw the subtitles (at
// the film's times); parts of one clip leave them to the final mix. Nothing
// when a part of several clips failed: the render then goes clip by clip.
std::optional<Result<RenderOutcome>> render_in_parts(const ExportRequest& req, const TimelinePlan& plan,
                                                     const fs::path& work, FrameSize frame, unsigned parallel,
                                                     std::size_t per_part, const std::vector<fs::path>& inputs,
                                                     const Progress& progress) {
  const std::size_t n = plan.clips.size();
  std::vector<Part> parts = split_parts(plan, per_part, work);
  const bool burn_in_parts = per_part > 1;
  if (burn_in_parts) {
    auto script = subtitle_script(req, work, frame);
    if (!script) return fail(script.error());
    for (auto& p : parts) p.shape.script = *script;
  }
  ClipsReached reached(n, progress);
  const PartsEnd end = make_parts(parts, work, frame, std::min<unsigned>(parallel, static_cast<unsigned>(parts.size())),
                                  reached);
  if (end.kind == PartsEnd::Kind::stopped) return fail(end.text);
  if (end.kind == PartsEnd::Kind::failed) {
    if (per_part == 1) return fail(end.text);
    log_warn(kTarget, "the film could not be made in parts, rendering it clip by clip: {}", end.text);
    std::error_code ec;
    for (const auto& p : parts) fs::remove(p.file, ec);
    fs::remove(work / "subs.ass", ec);
    return std::nullopt;
  }
  progress("concat", n);
  const fs::path list = TRY(write_part_list(parts, work, plan.fps));
  write_subtitle_sidecar(req, inputs);
  progress("compose", n);
  return mix_final(req, work, list, frame, !burn_in_parts);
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

  const unsigned parallel = ctx.parallel_segments ? ctx.parallel_segments : default_parallelism();
  std::optional<Result<RenderOutcome>> rendered;
  if (!ctx.clip_by_clip)
    rendered = n <= kClipsPerRun ? render_in_one_run(req, plan, work.path, frame, inputs, progress)
                                 : render_in_parts(req, plan, work.path, frame, parallel, kClipsPerRun, inputs, progress);
  // Clip by clip names the clip or the stage at fault, and renders without the
  // subtitles (with a warning) when they cannot be burnt in.
  if (!rendered) rendered = render_in_parts(req, plan, work.path, frame, parallel, 1, inputs, progress);
  RenderOutcome outcome = TRY(std::move(*rendered));
  work.remove();
  progress("done", n);
  return outcome;
}

}  // namespace tovimar
