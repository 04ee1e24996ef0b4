// Nearest-neighbour search over library tables of 10k, 100k and 1M rows with
// 512 and 768 dimensions, k = 120: exact search with and without a folder
// filter, the unfiltered one beside its floor (the same k nearest by a bare
// vectorised scan of the same matrix on all cores, run between the queries,
// wall and CPU time of both), and approximate search with its recall@50
// against exact search.
// TOVIMAR_BENCH_MAX_ROWS caps the table sizes (for a quick run).
#include <benchmark/benchmark.h>
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>

#include "store/store.hpp"
#include "library/store_access.hpp"
#include "store/vector_matrix.hpp"
#include "scan_floor.hpp"
#include "synthetic.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// Rows asked of each query and of the floor scan alike, so the two do comparable work. Recall
// looks only at the first 50 of them.
constexpr std::size_t k = 120;
// Rows are dealt out by id % folders, so the one-folder filter keeps a tenth of the table: 1,000
// of 10,000 rows.
constexpr std::size_t folders = 10;
constexpr std::size_t clusters = 1000;

using bench::Rng;
using bench::normalise;

// Unit vectors around a thousand centres, like image embeddings of many shots.
struct Data {
  std::uint32_t dim;
  std::vector<float> centres;
  // The fixed seed makes rows and queries repeat from run to run. The centres are drawn first,
  // then the rows, then the queries, so a change to an earlier draw changes everything after it.
  Rng rng{88172645463325252ull};
  explicit Data(std::uint32_t d) : dim(d), centres(clusters * d) {
    for (auto& x : centres) x = rng.uniform();
    for (std::size_t c = 0; c < clusters; ++c) normalise(&centres[c * dim], dim);
  }
  // `spread` is the length of the offset from the centre, before normalising.
  void row(float* out, float spread) {
    const std::size_t c = rng.next() % clusters;
    // Values uniform between -1 and 1 have a mean square of 1/3, so dim of them have a length near
    // sqrt(dim / 3). Dividing by that gives the offset a length of about `spread` in either
    // dimension. With dim 768 the root is 16, and a spread of 0.6 gives a noise of 0.0375.
    const float noise = spread / std::sqrt(static_cast<float>(dim) / 3.0f);
    for (std::size_t i = 0; i < dim; ++i) out[i] = centres[c * dim + i] + noise * rng.uniform();
    normalise(out, dim);
  }
};

std::size_t peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // VmHWM is the peak of the whole process in kB and does not fall when a table is freed, so a
  // later shape's figure also covers the earlier ones. substr(6) drops the label, and stoul skips
  // the blanks and stops before the unit. Without such a line the answer is 0.
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) / 1024;
  return 0;
}

struct Fixture {
  fs::path folder;
  std::shared_ptr<Store> store;
  Table table;
  std::shared_ptr<const VectorMatrix> matrix;
  std::vector<std::vector<float>> queries;
  // The constructor sets the load and fill times; `index_seconds` stays 0 until indexed_fixture
  // builds the index.
  double load_seconds = 0, index_seconds = 0, fill_seconds = 0;

  Fixture(std::size_t rows, std::uint32_t dim) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char templ[] = "/tmp/tovimar-bench-XXXXXX";
    folder = ::mkdtemp(templ);
    store = *Store::open(folder);
    Schema schema{{text_field("path"), text_field("source_root"), vector_field("vector", dim)}};
    table = *store->create_table("library", schema);
    Data data(dim);
    const auto t0 = std::chrono::steady_clock::now();
    constexpr std::size_t step = 4096;
    // Appends in batches to bound the memory held by the generated columns. The last batch may be
    // shorter: 10,000 rows go in as 4096, 4096 and 1808.
    for (std::size_t at = 0; at < rows; at += step) {
      const std::size_t n = std::min(step, rows - at);
      TextColumn path, root;
      VectorColumn vec{dim, std::vector<float>(n * dim), {}};
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t id = at + i;
        // Row 13 gets the root /lib/f3 and the path /lib/f3/v13.mp4. The id makes each path
        // unique, which the recall count relies on when it compares answers by path.
        root.values.push_back(fmt::format("/lib/f{}", id % folders));
        path.values.push_back(fmt::format("/lib/f{}/v{}.mp4", id % folders, id));
        data.row(&vec.values[i * dim], 0.6f);
      }
      // The columns must stand in the schema's order: path, source_root, vector.
      auto st = table.append(*make_batch(schema, {std::move(path), std::move(root), std::move(vec)}));
      if (!st) throw std::runtime_error(st.error());
    }
    // The fill time includes generating the vectors and paths as well as appending them.
    const auto t1 = std::chrono::steady_clock::now();
    matrix = *table.vectors();
    const auto t2 = std::chrono::steady_clock::now();
    fill_seconds = std::chrono::duration<double>(t1 - t0).count();
    load_seconds = std::chrono::duration<double>(t2 - t1).count();
    // Queries come from the same centres as the rows but with a wider spread, so they have true
    // neighbours without being copies of stored rows.
    for (int q = 0; q < 64; ++q) {
      std::vector<float> v(dim);
      data.row(v.data(), 0.8f);
      queries.push_back(std::move(v));
    }
  }
  ~Fixture() {
    // The matrix, table and store are let go before their folder is deleted. Left to the members'
    // own destructors, this would happen only after remove_all.
    matrix.reset();
    table = Table();
    store.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  Query query(std::size_t i, bool filtered) const {
    Query q;
    // The index wraps round the 64 prepared queries, so a benchmark may run any number of
    // iterations.
    q.nearest = Nearest{"vector", queries[i % queries.size()]};
    q.columns = {"path", "_distance"};
    q.limit = k;
    // The closing slash keeps the prefix to one folder: without it, /lib/f3 would also match
    // /lib/f30 if `folders` were raised that far.
    if (filtered) q.filter = where_starts_with("path", "/lib/f3/");
    return q;
  }

  // Keeps the order of the answer, because approximate_search cuts the list to its first 50 and
  // takes those as the nearest.
  std::vector<std::string> paths(const Query& q) const {
    std::vector<std::string> out;
    auto batches = table.query(q);
    if (!batches) throw std::runtime_error(batches.error());
    for (const auto& b : *batches)
      for (const auto& p : string_column(b, "path")->values) out.push_back(p);
    return out;
  }
};

// The floor: the k nearest rows of the matrix by a bare all-core scan.
std::size_t floor_scan(const VectorMatrix& m, const float* q) {
  const std::size_t d = m.dim();
  return bench::floor_scan(m, q, k, [d](const float* a, const float* b) { return squared_l2(a, b, d); });
}

// Query and floor are timed separately inside one loop. In unfiltered runs the benchmark's own
// time column therefore covers both, and `query_ms` is the figure for the query alone.
void exact_search(benchmark::State& state, Fixture& f, bool filtered) {
  // The first filtered query builds the column's lookup index: not timed here.
  if (auto warm = f.table.query(f.query(0, filtered)); !warm) state.SkipWithError(warm.error().c_str());
  std::size_t i = 0;
  double wall = 0, cpu = 0, floor_wall = 0, floor_cpu = 0;
  for (auto _ : state) {
    // Kept so that the floor scans for the very vector the query has just used.
    const std::size_t at = i++;
    const double w0 = bench::wall_seconds(), c0 = bench::cpu_seconds();
    auto r = f.table.query(f.query(at, filtered));
    wall += bench::wall_seconds() - w0;
    cpu += bench::cpu_seconds() - c0;
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
    if (filtered) continue;
    const double fw0 = bench::wall_seconds(), fc0 = bench::cpu_seconds();
    benchmark::DoNotOptimize(floor_scan(*f.matrix, f.queries[at % f.queries.size()].data()));
    floor_wall += bench::wall_seconds() - fw0;
    floor_cpu += bench::cpu_seconds() - fc0;
  }
  // No iteration runs after an error in the warm-up query, and the averages below would divide by
  // zero.
  if (i == 0) return;
  const double n = static_cast<double>(i);
  state.counters["query_ms"] = wall / n * 1e3;
  state.counters["query_cpu_ms"] = cpu / n * 1e3;
  if (filtered) return;
  state.counters["floor_ms"] = floor_wall / n * 1e3;
  state.counters["floor_cpu_ms"] = floor_cpu / n * 1e3;
  state.counters["ratio"] = floor_wall > 0 ? wall / floor_wall : 0;
  state.counters["cpu_ratio"] = floor_cpu > 0 ? cpu / floor_cpu : 0;
}

void approximate_search(benchmark::State& state, Fixture& f) {
  // recall@50: how many of the exact 50 nearest the index answers among its 50 nearest.
  std::size_t found = 0, wanted = 0;
  // Recall is worked out before the timed loop, so its exact searches do not count towards the
  // query time. With 32 queries of 50 answers, `wanted` is 1600, and 1520 matches give a recall of
  // 0.95.
  for (std::size_t i = 0; i < 32; ++i) {
    auto q = f.query(i, false);
    auto approx = f.paths(q);
    approx.resize(std::min<std::size_t>(50, approx.size()));
    std::set<std::string> got(approx.begin(), approx.end());
    // Every stored path begins with a slash, so this filter drops no row and the exact answer
    // still covers the whole table.
    q.filter = where_starts_with("path", "/");  // a filter forces the exact path
    auto exact = f.paths(q);
    exact.resize(std::min<std::size_t>(50, exact.size()));
    for (const auto& p : exact) found += got.count(p);
    wanted += exact.size();
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.table.query(f.query(i++, false));
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["recall@50"] = wanted ? static_cast<double>(found) / static_cast<double>(wanted) : 0;
  state.counters["index_build_s"] = f.index_seconds;
}

void report(benchmark::State& state, Fixture& f) {
  // The loop measures nothing of interest; the counters carry figures taken while the fixture was
  // built.
  for (auto _ : state) benchmark::DoNotOptimize(f.matrix);
  state.counters["append_all_s"] = f.fill_seconds;
  state.counters["matrix_load_s"] = f.load_seconds;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_mb());
}

}  // namespace
}  // namespace tovimar

namespace tovimar {
namespace {

// Benchmarks run in the order they are registered; each table is built when
// its first benchmark runs and freed when the next size starts.
std::unique_ptr<Fixture> current;
// Only meaningful while `current` holds a fixture.
std::pair<std::size_t, std::uint32_t> current_shape;

Fixture& fixture(std::size_t rows, std::uint32_t dim) {
  if (!current || current_shape != std::make_pair(rows, dim)) {
    // Frees the old table before building the next, so that two are never in memory together. If
    // the build throws, `current` stays empty and the next call starts afresh.
    current.reset();
    current = std::make_unique<Fixture>(rows, dim);
    current_shape = {rows, dim};
  }
  return *current;
}

Fixture& indexed_fixture(std::size_t rows, std::uint32_t dim) {
  auto& f = fixture(rows, dim);
  // The library may call a benchmark several times while it settles the iteration count, so the
  // index is built, and its time taken, once per fixture. The index then stays on the shared
  // table.
  if (!f.table.has_vector_index()) {
    const auto t0 = std::chrono::steady_clock::now();
    if (auto st = f.table.create_vector_index(); !st) throw std::runtime_error(st.error());
    f.index_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return f;
}

}  // namespace
}  // namespace tovimar

int main(int argc, char** argv) {
  using namespace tovimar;
  benchmark::Initialize(&argc, argv);
  std::size_t max_rows = 1000000;
  if (const char* cap = std::getenv("TOVIMAR_BENCH_MAX_ROWS")) max_rows = std::stoul(cap);
  for (std::size_t rows : {10000, 100000, 1000000}) {
    // Sizes rise, so the first one over the cap ends the registration: a cap of 50000 leaves only
    // the 10,000-row tables, and one below 10000 leaves none.
    if (rows > max_rows) break;
    for (std::uint32_t dim : {512u, 768u}) {
      const auto tag = fmt::format("{}x{}", rows, dim);
      // This must be registered before approx of the same shape, which adds an index to the shared
      // table; unfiltered queries would no longer be exact after that. The lambdas copy `rows` and
      // `dim` because they run after these loops have ended, and a fixture is built only when its
      // benchmark runs.
      benchmark::RegisterBenchmark(("exact/" + tag).c_str(),
                                   [=](benchmark::State& s) { exact_search(s, fixture(rows, dim), false); })
          ->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("exact_folder/" + tag).c_str(),
                                   [=](benchmark::State& s) { exact_search(s, fixture(rows, dim), true); })
          ->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("approx/" + tag).c_str(),
                                   [=](benchmark::State& s) { approximate_search(s, indexed_fixture(rows, dim)); })
          ->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("memory/" + tag).c_str(),
                                   [=](benchmark::State& s) { report(s, fixture(rows, dim)); })
          ->Iterations(1);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  // Closes the last store and removes its folder here, rather than during the destruction of
  // static objects.
  current.reset();
  benchmark::Shutdown();
}
