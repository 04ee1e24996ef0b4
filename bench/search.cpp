// End-to-end latency of the `search` command: embed the phrase with the text
// tower, find the 3 x 40 nearest frame rows, group them into moments. The
// library holds 100k or 1M synthetic frame rows of 768 values (16 frames per
// clip), written straight into the store; the text tower is a small embedding
// lookup of the same output width, written with python3-onnx at start.
// Cases: exact scan over the whole table, exact scan over one folder (a tenth
// of the rows), and the approximate index over the whole table.
// The exact case runs its floor between the searches: the same k nearest
// found by a bare SIMD scan of the same rows on all cores (no store, no
// embedding, no answer rows), wall and CPU time of both in its counters.
// TOVIMAR_BENCH_MAX_ROWS caps the table sizes (for a quick run).
#include <benchmark/benchmark.h>
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "scan_floor.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "store/store.hpp"
#include "store/vector_matrix.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "synthetic_library.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

using bench::dim;

// A copy of the rows' vectors, for the floor (filled while the table is written).
struct Kept {
  VectorMatrix copy{dim};
};

// The search bench's library: the synthetic rows plus, on demand, the approximate index.
struct Library : Kept, bench::Library {
  double index_seconds = 0;
  bool indexed = false;

  explicit Library(std::size_t n) : Kept(), bench::Library(n, bench::cache_thumb, &copy) {}

  void build_index() {
    if (indexed) return;
    auto conn = app.state().store.connect_blocking();
    const auto t0 = std::chrono::steady_clock::now();
    if (auto st = conn->store->open_table("library")->create_vector_index(); !st) throw std::runtime_error(st.error());
    index_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    indexed = true;
  }
};

bench::Home& home() {
  static bench::Home h("search");
  return h;
}

std::unique_ptr<Library> current;

Library& library(std::size_t rows) {
  if (!current || current->rows != rows) {
    current.reset();
    home();
    current = std::make_unique<Library>(rows);
  }
  return *current;
}

const char* phrases[] = {"a red car at night", "green trees by the lake", "blue sky over the sea",
                         "a dog running on the beach", "city lights in the rain"};

#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v8sf __attribute__((vector_size(32)));

__attribute__((target_clones("arch=x86-64-v3", "default")))
float squared_distance(const float* q, const float* x) {
  v8sf acc0 = {}, acc1 = {};
  for (std::size_t i = 0; i < dim; i += 16) {
    v8sf a0, b0, a1, b1;
    std::memcpy(&a0, q + i, 32);
    std::memcpy(&b0, x + i, 32);
    std::memcpy(&a1, q + i + 8, 32);
    std::memcpy(&b1, x + i + 8, 32);
    a0 -= b0;
    a1 -= b1;
    acc0 += a0 * a0;
    acc1 += a1 * a1;
  }
  v8sf acc = acc0 + acc1;
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// The floor: the k nearest rows of the copy by a bare all-core scan.
std::size_t floor_scan(const VectorMatrix& m, const float* q, std::size_t k) {
  return bench::floor_scan(m, q, k, [](const float* a, const float* b) { return squared_distance(a, b); });
}

void run_searches(benchmark::State& state, Library& lib, const json& folder, bool with_floor = false) {
  // The first search loads the embedder and the vector matrix: not timed.
  if (auto warm = call_command(lib.app, "search", {{"query", "warm up"}, {"topK", 40}, {"folder", folder}}); !warm)
    state.SkipWithError(warm.error().c_str());
  std::size_t i = 0, hits = 0;
  double wall = 0, cpu = 0, floor_wall = 0, floor_cpu = 0;
  std::vector<float> floor_query(dim);
  for (auto _ : state) {
    const double w0 = bench::wall_seconds(), c0 = bench::cpu_seconds();
    auto r = call_command(lib.app, "search", {{"query", phrases[i % 5]}, {"topK", 40}, {"folder", folder}});
    wall += bench::wall_seconds() - w0;
    cpu += bench::cpu_seconds() - c0;
    if (!r) state.SkipWithError(r.error().c_str());
    hits += r ? r->size() : 0;
    if (with_floor) {
      // A row of the table moved a little, so the nearest are a real neighbourhood.
      const float* row = lib.copy.find(static_cast<std::int64_t>((i * 7919) % lib.copy.rows()) + 1);
      for (std::size_t j = 0; j < dim; ++j) floor_query[j] = row[j] + 0.01f * static_cast<float>(j % 3);
      const double fw0 = bench::wall_seconds(), fc0 = bench::cpu_seconds();
      benchmark::DoNotOptimize(floor_scan(lib.copy, floor_query.data(), 120));
      floor_wall += bench::wall_seconds() - fw0;
      floor_cpu += bench::cpu_seconds() - fc0;
    }
    ++i;
  }
  state.counters["hits"] = i ? static_cast<double>(hits) / static_cast<double>(i) : 0;
  if (i) {
    const double n = static_cast<double>(i);
    state.counters["cmd_ms"] = wall / n * 1e3;
    state.counters["cmd_cpu_ms"] = cpu / n * 1e3;
    if (with_floor) {
      state.counters["floor_ms"] = floor_wall / n * 1e3;
      state.counters["floor_cpu_ms"] = floor_cpu / n * 1e3;
      state.counters["ratio"] = floor_wall > 0 ? wall / floor_wall : 0;
      state.counters["cpu_ratio"] = floor_cpu > 0 ? cpu / floor_cpu : 0;
    }
  }
  state.counters["fill_s"] = lib.fill_seconds;
}

void search_exact(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  run_searches(state, lib, nullptr, true);
}

void search_folder(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  run_searches(state, lib, "/lib/f3");
}

void search_index(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  lib.build_index();
  run_searches(state, lib, nullptr);
  state.counters["index_build_s"] = lib.index_seconds;
}


}  // namespace
}  // namespace tovimar

int main(int argc, char** argv) {
  using namespace tovimar;
  for (std::int64_t rows : {100'000, 1'000'000}) {
    if (static_cast<std::size_t>(rows) > bench::max_rows()) continue;
    benchmark::RegisterBenchmark("search/exact", search_exact)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("search/folder", search_folder)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("search/index", search_index)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current.reset();
  return 0;
}
