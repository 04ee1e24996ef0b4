// Wall and CPU time and peak memory of the `classify` command over 100k or 1M
// synthetic frame rows of 768 values (16 frames per clip; each clip's
// thumbnail one of 64 generated 320x180 JPEGs), against its floor, run after
// each call: one pass over the same vectors already in memory with the same
// 12 + 32 dot products per row by the vectorised kernel on all cores, and the
// colours of each distinct thumbnail (decode, reduce, cluster) on all cores.
// Peak memory is the growth of the resident set's high mark during the call
// (reset before it), against the size of the vectors. The first call (model
// load, prompts, the vectors' in-memory copy, the items read from the rows) is
// timed apart (first_ms, first_cpu_ms) and left out of the ratios.
// TOVIMAR_BENCH_MAX_ROWS caps the table sizes (for a quick run).
#include <benchmark/benchmark.h>


#include <fstream>
#include <memory>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "app/dispatcher.hpp"
#include "classify/colors.hpp"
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

// The floor's inputs: the table's vectors, 12 + 32 prompt vectors in one
// block, and the distinct thumbnails.
struct Floor {
  std::shared_ptr<const VectorMatrix> matrix;
  std::vector<float> prompts;
  std::vector<std::string> thumbs;
  std::vector<std::size_t> best;

  explicit Floor(bench::Library& lib) {
    auto conn = lib.app.state().store.connect_blocking();
    auto vectors = conn->store->open_table("library")->vectors();
    if (!vectors) throw std::runtime_error(vectors.error());
    matrix = *vectors;
    bench::Rng rng;
    prompts.resize((12 + 32) * bench::dim);
    for (std::size_t p = 0; p < 12 + 32; ++p) {
      for (std::size_t i = 0; i < bench::dim; ++i) prompts[p * bench::dim + i] = rng.uniform();
      bench::normalise(&prompts[p * bench::dim]);
    }
    std::set<std::string> distinct;
    auto batches = conn->store->open_table("library")->read_all({"thumb"});
    if (!batches) throw std::runtime_error(batches.error());
    for (const auto& b : *batches)
      for (const auto& t : string_column(b, "thumb")->values) distinct.insert(t);
    thumbs.assign(distinct.begin(), distinct.end());
    best.resize(matrix->rows());
  }

  void run() {
    // The chunks side by side, each row by row on all cores: no wait between chunks.
    const auto& chunks = matrix->chunks();
    std::vector<std::size_t> first(chunks.size());
    for (std::size_t c = 1; c < chunks.size(); ++c) first[c] = first[c - 1] + chunks[c - 1]->rowids.size();
    tbb::parallel_for(std::size_t{0}, chunks.size(), [&](std::size_t c) {
      const VectorChunk& chunk = *chunks[c];
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunk.rowids.size(), 256), [&](const auto& range) {
        float scores[12 + 32];
        for (std::size_t r = range.begin(); r != range.end(); ++r) {
          dot_products(chunk.data.data() + r * bench::dim, prompts.data(), 12 + 32, bench::dim, scores);
          std::size_t folder = 0, label = 12;
          for (std::size_t p = 1; p < 12; ++p)
            if (scores[p] > scores[folder]) folder = p;
          for (std::size_t p = 13; p < 12 + 32; ++p)
            if (scores[p] > scores[label]) label = p;
          best[first[c] + r] = folder * 64 + label;
        }
      });
    });
    std::vector<std::size_t> named(thumbs.size());
    tbb::parallel_for(std::size_t{0}, thumbs.size(),
                      [&](std::size_t t) { named[t] = dominant_colors(thumbs[t], 3).size(); });
    benchmark::DoNotOptimize(best.data());
    benchmark::DoNotOptimize(named.data());
  }
};

void classify(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  const double first_w0 = bench::wall_seconds(), first_c0 = bench::cpu_seconds();
  auto warm = call_command(lib.app, "classify", json::object());
  const double first_wall = bench::wall_seconds() - first_w0, first_cpu = bench::cpu_seconds() - first_c0;
  if (!warm) return state.SkipWithError(warm.error().c_str());
  Floor floor(lib);
  std::size_t growth = 0, folders = 0, n = 0;
  double wall = 0, cpu = 0, floor_wall = 0, floor_cpu = 0;
  for (auto _ : state) {
    reset_peak();
    const std::size_t before = current_rss();
    const double w0 = bench::wall_seconds(), c0 = bench::cpu_seconds();
    auto r = call_command(lib.app, "classify", json::object());
    wall += bench::wall_seconds() - w0;
    cpu += bench::cpu_seconds() - c0;
    if (!r) return state.SkipWithError(r.error().c_str());
    growth = std::max(growth, peak_rss() - before);
    folders = (*r)["folders"].size();
    const double fw0 = bench::wall_seconds(), fc0 = bench::cpu_seconds();
    floor.run();
    floor_wall += bench::wall_seconds() - fw0;
    floor_cpu += bench::cpu_seconds() - fc0;
    ++n;
  }
  if (n) {
    const double runs = static_cast<double>(n);
    state.counters["cmd_ms"] = wall / runs * 1e3;
    state.counters["cmd_cpu_ms"] = cpu / runs * 1e3;
    state.counters["floor_ms"] = floor_wall / runs * 1e3;
    state.counters["floor_cpu_ms"] = floor_cpu / runs * 1e3;
    state.counters["ratio"] = floor_wall > 0 ? wall / floor_wall : 0;
    state.counters["cpu_ratio"] = floor_cpu > 0 ? cpu / floor_cpu : 0;
  }
  state.counters["first_ms"] = first_wall * 1e3;
  state.counters["first_cpu_ms"] = first_cpu * 1e3;
  state.counters["thumbnails"] = static_cast<double>(floor.thumbs.size());
  state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1e6;
  state.counters["vectors_MB"] = static_cast<double>(lib.rows) * bench::dim * 4 / 1e6;
  state.counters["folders"] = static_cast<double>(folders);
}

}  // namespace
}  // namespace tovimar

int main(int argc, char** argv) {
  using namespace tovimar;
  for (std::int64_t rows : {100'000, 1'000'000}) {
    if (static_cast<std::size_t>(rows) > bench::max_rows()) continue;
    benchmark::RegisterBenchmark("classify/command", classify)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current.reset();
  return 0;
}
