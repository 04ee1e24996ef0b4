// The image tower while indexing, with a real-sized stand-in (ViT-B/16 shapes,
// random weights; bench/standin.hpp), beside the model alone, interleaved in
// rounds, wall and processor time per frame:
//   before  the old embed loop: one session of 4 threads, one frame per run;
//   after   embed_image as the indexing calls it (8 frames of a clip at a time)
//           on an embedder loaded the way the program loads it (its sessions
//           side by side under the processor budget);
//   floor   the model alone at its best here: the faster of one session on all
//           the cores with 8 frames per run, and two sessions on half the cores
//           each with 4 frames per run side by side (bare runs on ready tensors).
// TOVIMAR_BENCH_TOWER_FRAMES (48) frames per row, TOVIMAR_BENCH_ROUNDS (3) rounds.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <thread>

#include "standin.hpp"
#include "embedder/embedder.hpp"
#include "inference/runtime_library.hpp"
#include "util/cpu_budget.hpp"

namespace {

using namespace tovimar;
namespace fs = std::filesystem;

using bench::env_count;

constexpr std::size_t image_values = 3 * 224 * 224;

Tensor pixels_tensor(const std::vector<float>& pixels, std::size_t first, std::size_t n) {
  return Tensor::from<float>({static_cast<std::int64_t>(n), 3, 224, 224},
                             std::span<const float>(pixels).subspan(first * image_values, n * image_values));
}

bool run_bare(OnnxSession& session, const std::vector<float>& pixels, std::size_t first, std::size_t n) {
  std::vector<std::pair<std::string, Tensor>> inputs;
  inputs.emplace_back("pixel_values", pixels_tensor(pixels, first, n));
  return static_cast<bool>(session.run(inputs, {"image_embeds"}));
}

void BM_ImageTower(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "tovimar-bench-vit-b16";
  if (!bench::write_vit_b16(dir)) return state.SkipWithError("python3-onnx could not write the stand-in");
  locate_onnx_runtime();
  const unsigned cores = usable_cores();
  const std::size_t frames = static_cast<std::size_t>(env_count("TOVIMAR_BENCH_TOWER_FRAMES", 48));
  const int rounds = env_count("TOVIMAR_BENCH_ROUNDS", 3);

  std::vector<float> pixels(frames * image_values);
  std::mt19937 random(5);
  std::normal_distribution<float> value(0.0f, 1.0f);
  for (auto& v : pixels) v = value(random);

  auto open = [&](int threads) { return open_session_file(dir / "vision.onnx", threads); };
  auto before_session = open(4);
  auto whole = open(static_cast<int>(cores));
  auto half_a = open(static_cast<int>(std::max(1u, cores / 2)));
  auto half_b = open(static_cast<int>(std::max(1u, cores / 2)));
  if (!before_session || !whole || !half_a || !half_b) return state.SkipWithError("the stand-in did not load");

  // The embedder as the program loads it: two sessions on half the cores each.
  auto text = open(1);
  auto tokenizer = load_tokenizer(fs::path(TOVIMAR_SOURCE_DIR) / "tests/embedder/data/bpe_clip.json");
  auto vision = open(static_cast<int>(std::max(1u, cores / 2)));
  auto lane = open(static_cast<int>(std::max(1u, cores / 2)));
  if (!text || !tokenizer || !vision || !lane) return state.SkipWithError("the embedder did not load");
  EmbedConfig config{224, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 64, 0, 768, true};
  Embedder embedder(config, std::move(*tokenizer), std::move(*vision), std::move(*text));
  embedder.vision_threads = std::max(1u, cores / 2);
  embedder.vision_lanes.push_back(std::make_unique<VisionLane>(std::move(*lane)));
  CpuBudget budget(cores);

  bool ok = true;
  auto before = [&] {
    for (std::size_t i = 0; i < frames; ++i) ok &= run_bare(*before_session, pixels, i, 1);
  };
  auto after = [&] {
    for (std::size_t at = 0; at < frames; at += 8) {
      const std::size_t n = std::min<std::size_t>(8, frames - at);
      std::vector<float> part(pixels.begin() + static_cast<std::ptrdiff_t>(at * image_values),
                              pixels.begin() + static_cast<std::ptrdiff_t>((at + n) * image_values));
      auto rows = embed_image(embedder, budget, std::move(part), n);
      ok &= rows && rows->size() == n;
    }
  };
  auto floor_whole = [&] {
    for (std::size_t at = 0; at < frames; at += 8) ok &= run_bare(*whole, pixels, at, std::min<std::size_t>(8, frames - at));
  };
  auto floor_halves = [&] {
    for (std::size_t at = 0; at < frames; at += 8) {
      const std::size_t n = std::min<std::size_t>(8, frames - at), a = n / 2;
      bool b_ok = true;
      std::jthread other([&] { b_ok = n - a == 0 || run_bare(*half_b, pixels, at + a, n - a); });
      ok &= a == 0 || run_bare(*half_a, pixels, at, a);
      other.join();
      ok &= b_ok;
    }
  };
  // One warm-up run of each (first-run allocations and planning).
  for (auto* w : {&before_session, &whole, &half_a, &half_b}) ok &= run_bare(**w, pixels, 0, 1);
  (void)embed_image(embedder, budget, std::vector<float>(pixels.begin(), pixels.begin() + 2 * image_values), 2);

  bench::Cost sum_before, sum_after, sum_floor;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const bench::Cost b = bench::cost_of(before), a = bench::cost_of(after), w = bench::cost_of(floor_whole),
                        h = bench::cost_of(floor_halves);
      const bench::Cost f = w.wall <= h.wall ? w : h;
      const double n = static_cast<double>(frames);
      fmt::print("round {}: ms per frame, wall / CPU: before {:.0f} / {:.0f}, after {:.0f} / {:.0f}, floor {:.0f} / {:.0f} "
                 "({}); after/floor {:.2f} wall, {:.2f} CPU; before/floor {:.2f} wall\n",
                 r + 1, 1e3 * b.wall / n, 1e3 * b.cpu / n, 1e3 * a.wall / n, 1e3 * a.cpu / n, 1e3 * f.wall / n,
                 1e3 * f.cpu / n, w.wall <= h.wall ? "one session, all cores" : "two sessions, half each",
                 a.wall / f.wall, a.cpu / f.cpu, b.wall / f.wall);
      sum_before += b;
      sum_after += a;
      sum_floor += f;
    }
  }
  if (!ok) return state.SkipWithError("a run of the tower failed");
  const double n = static_cast<double>(frames) * rounds;
  state.counters["cores"] = cores;
  bench::count_per_unit(state, sum_before, sum_after, sum_floor, n);
}
BENCHMARK(BM_ImageTower)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
