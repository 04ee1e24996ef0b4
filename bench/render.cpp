// MP4 render of a 10-clip 1080p timeline made from generated sources, timed by
// stage (segments, join, final mix), against the floor of the same work: one
// bare ffmpeg transcode of a source of the same total length with the same
// encoder settings. The counter `ratio` is render time / transcode time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "editing/render.hpp"
#include "media/tools.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace tovimar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int clip_count = 10;
constexpr double clip_seconds = 2;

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
    for (int i = 0; i < clip_count; ++i)
      ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s=1920x1080:r=30:d={}", clip_seconds + 1), "-f", "lavfi", "-i",
              fmt::format("sine=frequency={}:duration={}", 300 + 50 * i, clip_seconds + 1), "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", (root / fmt::format("clip{:02}.mp4", i)).string()});
    ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s=1920x1080:r=30:d={}", clip_count * clip_seconds), "-f", "lavfi",
            "-i", fmt::format("sine=frequency=400:duration={}", clip_count * clip_seconds), "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", (root / "whole.mp4").string()});
    return root;
  }();
  return dir;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double transcode_once() {
  auto start = Clock::now();
  std::vector<std::string> args = {"-i", (sources() / "whole.mp4").string()};
  for (auto& a : video_encoder_args(true)) args.push_back(a);
  for (const char* a : {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"}) args.push_back(a);
  args.push_back((sources() / "transcode.mp4").string());
  ffmpeg(args);
  return seconds(Clock::now() - start);
}

void BM_RenderTimeline(benchmark::State& state) {
  ExportRequest req;
  for (int i = 0; i < clip_count; ++i)
    req.clips.push_back({(sources() / fmt::format("clip{:02}.mp4", i)).string(), 0.5, 0.5 + clip_seconds, {}});
  req.out = (sources() / "render.mp4").string();
  double segments = 0, join = 0, mix = 0, total = 0, floor = 0;
  for (auto _ : state) {
    std::map<std::string, Clock::time_point> marks;
    RenderContext ctx{fs::path(std::getenv("XDG_CACHE_HOME")), [&](const nlohmann::json& p) {
                        std::string stage = p["stage"];
                        if (!marks.count(stage)) marks[stage] = Clock::now();
                      },
                      next_render_id(), 0};
    auto start = Clock::now();
    auto r = compose_export(req, ctx);
    auto end = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    segments += seconds(marks["concat"] - start);
    join += seconds(marks["compose"] - marks["concat"]);
    mix += seconds(marks["done"] - marks["compose"]);
    total += seconds(end - start);
    state.PauseTiming();
    floor += transcode_once();
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["segments_s"] = segments / n;
  state.counters["join_s"] = join / n;
  state.counters["final_mix_s"] = mix / n;
  state.counters["render_s"] = total / n;
  state.counters["transcode_s"] = floor / n;
  state.counters["ratio"] = total / floor;
}
BENCHMARK(BM_RenderTimeline)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
