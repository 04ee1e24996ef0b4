// End-to-end latency of the `search` command: embed the phrase with the text
// tower, find the 3 x 40 nearest frame rows, group them into moments. The
// library holds 100k or 1M synthetic frame rows of 768 values (16 frames per
// clip), written straight into the store; the text tower is a small embedding
// lookup of the same output width, written with python3-onnx at start.
// Cases: exact scan over the whole table, exact scan over one folder (a tenth
// of the rows), and the approximate index over the whole table.
// TOVIMAR_BENCH_MAX_ROWS caps the table sizes (for a quick run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "synthetic_library.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

using bench::dim;

// The search bench's library: the synthetic rows plus, on demand, the approximate index.
struct Library : bench::Library {
  double index_seconds = 0;
  bool indexed = false;

  explicit Library(std::size_t n) : bench::Library(n) {}

  void build_index() {
    if (indexed) return;
    auto conn = connect_store_blocking(app.state().store);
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

void run_searches(benchmark::State& state, Library& lib, const json& folder) {
  // The first search loads the embedder and the vector matrix: not timed.
  if (auto warm = call_command(lib.app, "search", {{"query", "warm up"}, {"topK", 40}, {"folder", folder}}); !warm)
    state.SkipWithError(warm.error().c_str());
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto r = call_command(lib.app, "search", {{"query", phrases[i++ % 5]}, {"topK", 40}, {"folder", folder}});
    if (!r) state.SkipWithError(r.error().c_str());
    hits += r ? r->size() : 0;
  }
  state.counters["hits"] = i ? static_cast<double>(hits) / static_cast<double>(i) : 0;
  state.counters["fill_s"] = lib.fill_seconds;
}

void search_exact(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  run_searches(state, lib, nullptr);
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
