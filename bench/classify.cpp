// Wall time and peak memory of the `classify` command over 100k or 1M
// synthetic frame rows of 768 values (16 frames per clip; each clip's
// thumbnail one of 64 generated 320x180 JPEGs), against the floor: one pass
// over the same vectors already in memory, with the same 12 + 32 dot products
// per row on all cores. Peak memory is the growth of the resident set's high
// mark during the call (reset before it), against the size of the vectors.
// The first call (model load, label prompts) is not timed.
// TOVIMAR_BENCH_MAX_ROWS caps the table sizes (for a quick run).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <tbb/parallel_for.h>

#include "app/dispatcher.hpp"
#include "search/text_scoring.hpp"
#include "store/vector_matrix.hpp"
#include "synthetic_library.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t thumbnails = 64;

bench::Home& home() {
  static bench::Home h("classify");
  static const bool made = [] {
    const fs::path dir = h.root / "thumbs";
    fs::create_directories(dir);
    bench::Rng rng;
    for (std::size_t i = 0; i < thumbnails; ++i) {
      cv::Mat m(180, 320, CV_8UC3);
      for (int band = 0; band < 4; ++band) {
        auto c = [&] { return 128 + 127 * rng.uniform(); };
        m(cv::Rect(0, band * 45, 320, 45)).setTo(cv::Scalar(c(), c(), c()));
      }
      cv::imwrite((dir / fmt::format("{}.jpg", i)).string(), m);
    }
    return true;
  }();
  (void)made;
  return h;
}

std::unique_ptr<bench::Library> current;

bench::Library& library(std::size_t rows) {
  if (!current || current->rows != rows) {
    current.reset();
    const fs::path dir = home().root / "thumbs";
    current = std::make_unique<bench::Library>(
        rows, [dir](std::size_t clip, std::size_t) { return (dir / fmt::format("{}.jpg", clip % thumbnails)).string(); });
  }
  return *current;
}

// The resident set's high mark in bytes; reset_peak() starts it again from now.
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
std::size_t current_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void classify(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  if (auto warm = call_command(lib.app, "classify", json::object()); !warm) return state.SkipWithError(warm.error().c_str());
  std::size_t growth = 0, folders = 0;
  for (auto _ : state) {
    reset_peak();
    const std::size_t before = current_rss();
    auto r = call_command(lib.app, "classify", json::object());
    if (!r) return state.SkipWithError(r.error().c_str());
    growth = std::max(growth, peak_rss() - before);
    folders = (*r)["folders"].size();
  }
  state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1e6;
  state.counters["vectors_MB"] = static_cast<double>(lib.rows) * bench::dim * 4 / 1e6;
  state.counters["folders"] = static_cast<double>(folders);
}

// The floor: every vector in memory once, the best of 12 and of 32 prompt vectors per row.
void dot_products(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  auto conn = lib.app.state().store.connect_blocking();
  auto matrix = conn->store->open_table("library")->vectors();
  if (!matrix) return state.SkipWithError(matrix.error().c_str());
  bench::Rng rng;
  std::vector<std::vector<float>> prompts(12 + 32, std::vector<float>(bench::dim));
  for (auto& p : prompts) {
    for (auto& x : p) x = rng.uniform();
    bench::normalise(p.data());
  }
  std::vector<std::size_t> best((*matrix)->rows());
  for (auto _ : state) {
    std::size_t base = 0;
    for (const auto& chunk : (*matrix)->chunks()) {
      const std::size_t n = chunk->rowids.size();
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t r) {
        const std::span<const float> v(chunk->data.data() + r * bench::dim, bench::dim);
        std::size_t folder = 0, label = 12;
        float f = -1e30f, l = -1e30f;
        for (std::size_t p = 0; p < 12; ++p)
          if (float s = dot_product(v, prompts[p]); s > f) f = s, folder = p;
        for (std::size_t p = 12; p < prompts.size(); ++p)
          if (float s = dot_product(v, prompts[p]); s > l) l = s, label = p;
        best[base + r] = folder * 64 + label;
      });
      base += n;
    }
    benchmark::DoNotOptimize(best.data());
  }
}

}  // namespace
}  // namespace tovimar

int main(int argc, char** argv) {
  using namespace tovimar;
  for (std::int64_t rows : {100'000, 1'000'000}) {
    if (static_cast<std::size_t>(rows) > bench::max_rows()) continue;
    benchmark::RegisterBenchmark("classify/command", classify)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("classify/dot_products_floor", dot_products)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current.reset();
  return 0;
}
