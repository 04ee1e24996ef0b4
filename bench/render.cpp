// MP4 render of 1080p timelines made from generated sources, against the floor
// of the same work: one bare ffmpeg transcode of a source of the same total
// length with the same encoder settings. A 10-clip timeline is made in one run,
// a 24-clip one in parts; beside each, the same timeline rendered clip by clip
// (a part per clip, joined by the final mix). Each round runs the three in
// turn; every round is printed, wall and processor seconds side by side, and
// the counters hold the sums' ratios to the floor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cost.hpp"
#include "editing/render.hpp"
#include "media/tools.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace tovimar;
using tovimar::bench::Cost;
using tovimar::bench::cost_of;

namespace {

constexpr int source_count = 10;
constexpr double source_seconds = 3;

// The clips of a timeline of `clips` clips last this long.
double clip_seconds(int clips) { return clips > 16 ? 1.5 : 2; }

void ffmpeg(std::vector<std::string> args) {
  ProcessCommand cmd{"ffmpeg", {"-nostdin", "-v", "error", "-y"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = run_process(cmd);
  if (!out || !out->success()) std::abort();
}

const fs::path& sources() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "tovimar-bench-render-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    fs::path root(templ);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "home/cache").c_str(), 1);
    for (int i = 0; i < source_count; ++i)
      ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s=1920x1080:r=30:d={}", source_seconds), "-f", "lavfi", "-i",
              fmt::format("sine=frequency={}:duration={}", 300 + 50 * i, source_seconds), "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", (root / fmt::format("clip{:02}.mp4", i)).string()});
    return root;
  }();
  return dir;
}

// A source as long as the timeline of `clips` clips, for the floor.
fs::path whole(int clips) {
  const fs::path file = sources() / fmt::format("whole{}.mp4", clips);
  if (!fs::exists(file)) {
    const double length = clips * clip_seconds(clips);
    ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s=1920x1080:r=30:d={}", length), "-f", "lavfi", "-i",
            fmt::format("sine=frequency=400:duration={}", length), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", "aac", file.string()});
  }
  return file;
}

void transcode(const fs::path& source) {
  std::vector<std::string> args = {"-i", source.string()};
  for (auto& a : video_encoder_args(true)) args.push_back(a);
  for (const char* a : {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"}) args.push_back(a);
  args.push_back((sources() / "transcode.mp4").string());
  ffmpeg(args);
}

void BM_RenderTimeline(benchmark::State& state) {
  const int clips = static_cast<int>(state.range(0));
  const double seconds = clip_seconds(clips);
  const fs::path source = whole(clips);
  ExportRequest req;
  for (int i = 0; i < clips; ++i)
    req.clips.push_back({(sources() / fmt::format("clip{:02}.mp4", i % source_count)).string(), 0.5, 0.5 + seconds, {}});
  req.out = (sources() / "render.mp4").string();
  auto render = [&](bool clip_by_clip) {
    return cost_of([&] {
      RenderContext ctx{fs::path(std::getenv("XDG_CACHE_HOME")), nullptr, next_render_id(), 0, clip_by_clip};
      if (auto r = compose_export(req, ctx); !r) {
        std::fprintf(stderr, "render failed: %s\n", r.error().c_str());
        std::abort();
      }
    });
  };
  Cost one, staged, floor;
  int round = 0;
  for (auto _ : state) {
    // The order turns each round, so no one of the three always runs first.
    Cost o, s, f;
    for (int k = 0; k < 3; ++k) {
      switch ((k + round) % 3) {
        case 0: f = cost_of([&] { transcode(source); }); break;
        case 1: o = render(false); break;
        default: s = render(true); break;
      }
    }
    ++round;
    std::fprintf(stderr,
                 "%d clips, round %d: render %.2f s wall / %.2f cpu-s | clip by clip %.2f / %.2f | floor %.2f / %.2f | "
                 "render/floor %.2fx wall %.2fx cpu | clip by clip/floor %.2fx wall %.2fx cpu\n",
                 clips, round, o.wall, o.cpu, s.wall, s.cpu, f.wall, f.cpu, o.wall / f.wall, o.cpu / f.cpu, s.wall / f.wall,
                 s.cpu / f.cpu);
    one += o;
    staged += s;
    floor += f;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["render_wall_s"] = one.wall / n;
  state.counters["render_cpu_s"] = one.cpu / n;
  state.counters["clip_by_clip_wall_s"] = staged.wall / n;
  state.counters["clip_by_clip_cpu_s"] = staged.cpu / n;
  state.counters["floor_wall_s"] = floor.wall / n;
  state.counters["floor_cpu_s"] = floor.cpu / n;
  state.counters["ratio_wall"] = one.wall / floor.wall;
  state.counters["ratio_cpu"] = one.cpu / floor.cpu;
  state.counters["clip_by_clip_ratio_wall"] = staged.wall / floor.wall;
  state.counters["clip_by_clip_ratio_cpu"] = staged.cpu / floor.cpu;
}
BENCHMARK(BM_RenderTimeline)->Arg(10)->Arg(24)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
