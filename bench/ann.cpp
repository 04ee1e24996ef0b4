// The approximate index against the exact search it stands in for, on two
// fixtures of unit vectors: clustered (like image embeddings of many shots)
// and uniform. Per fixture: exact search latency (the floor), approximate
// search latency p50/p99 and recall@50 for k = 120, the build time, and the
// graph's save and load times.
//
// TOVIMAR_BENCH_ANN_ROWS (default 1000000) and TOVIMAR_BENCH_ANN_DIM (768) set
// the table; TOVIMAR_BENCH_ANN_SWEEP=1 adds the parameter sweep (links per
// node, build breadth, search breadth) that chose the defaults.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "store/ann_index.hpp"
#include "store/vector_matrix.hpp"
#include "synthetic.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using bench::Rng;
using bench::normalise;

constexpr std::size_t k = 120;
constexpr std::size_t recall_at = 50;
constexpr std::size_t query_count = 200;
constexpr std::size_t clusters = 1000;

// An unset variable gives the fallback. A set one must start with a number, since std::stoul
// throws otherwise.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::stoul(v) : fallback;
}

// Reads the kernel's high-water mark of resident memory, given in kB, so 2097152 becomes 2048. The
// mark covers the whole process since it started: a benchmark's figure includes the peaks of those
// run before it. Without the line the answer is 0.
std::size_t peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) / 1024;
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Fixture {
  std::shared_ptr<const VectorMatrix> matrix;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<Neighbour>> exact;  // the true k nearest per query

  Fixture(std::size_t rows, std::uint32_t dim, bool clustered) {
    // Fixed seeds, one per kind of fixture, so the rows and queries do not change from run to run.
    Rng rng{clustered ? 88172645463325252ull : 1234567890123ull};
    std::vector<float> centres(clusters * dim);
    for (auto& x : centres) x = rng.uniform();
    for (std::size_t c = 0; c < clusters; ++c) normalise(&centres[c * dim], dim);
    // `spread` is the length of the offset from the centre, before normalising.
    auto make = [&](float* out, float spread) {
      if (!clustered) {
        for (std::size_t i = 0; i < dim; ++i) out[i] = rng.uniform();
      } else {
        const std::size_t c = rng.next() % clusters;
        // A value spread evenly over -1 to 1 has a mean square of 1/3, so dim of them make a
        // vector about sqrt(dim / 3) long. Dividing by that length gives the offset the length
        // `spread` whatever the dimension: for 768 values the divisor is 16, and a spread of 0.6
        // gives a noise of 0.0375.
        const float noise = spread / std::sqrt(static_cast<float>(dim) / 3.0f);
        for (std::size_t i = 0; i < dim; ++i) out[i] = centres[c * dim + i] + noise * rng.uniform();
      }
      normalise(out, dim);
    };
    auto m = std::make_shared<VectorMatrix>(dim);
    std::vector<float> row(dim);
    for (std::size_t r = 0; r < rows; ++r) {
      make(row.data(), 0.6f);
      // Row ids start at 1. Recall compares ids, so the exact and approximate searches must both
      // run over this one matrix.
      m->push_back(static_cast<std::int64_t>(r + 1), row.data());
    }
    matrix = std::move(m);
    for (std::size_t q = 0; q < query_count; ++q) {
      // Queries are fresh draws from the same generator, not copies of rows. In the clustered
      // fixture they lie further from their centre than the rows do (0.8 against 0.6); the uniform
      // one ignores the spread.
      make(row.data(), 0.8f);
      queries.push_back(row);
      // The true answers are found once here, outside any timed loop, at the cost of one exact
      // search per query while the fixture is made.
      exact.push_back(nearest_exact(*matrix, row.data(), k));
    }
  }
};

struct Measured {
  double p50_ms = 0, p99_ms = 0, recall = 0;
};

// Times each query on its own, one after another, and scores its answer against the fixture's
// exact one. An `ef` of 0 leaves the search breadth to the index.
Measured measure(const Fixture& f, const AnnIndex& ann, std::size_t ef) {
  std::vector<double> ms;
  std::size_t found = 0, wanted = 0;
  for (std::size_t q = 0; q < f.queries.size(); ++q) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = ef ? ann.search(f.queries[q].data(), k, ef) : ann.search(f.queries[q].data(), k);
    ms.push_back(seconds_since(t0) * 1000.0);
    std::set<std::int64_t> top;
    // Only the first 50 of the 120 results count, and as a set: the right rows in another order
    // still score in full.
    for (std::size_t i = 0; i < std::min(recall_at, got.size()); ++i) top.insert(got[i].rowid);
    const auto& truth = f.exact[q];
    for (std::size_t i = 0; i < std::min(recall_at, truth.size()); ++i) found += top.count(truth[i].rowid);
    // A table of fewer than 50 rows lowers the target too, so recall can still reach 1. With 200
    // queries of 50 the target is 10000, and 9800 found gives 0.98.
    wanted += std::min(recall_at, truth.size());
  }
  std::sort(ms.begin(), ms.end());
  // For 200 sorted times these are indexes 100 and 198, so p99 is the second slowest query. The
  // list must not be empty.
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], wanted ? double(found) / double(wanted) : 0};
}

// One fixture and one index at a time: the 1M tables are large.
struct Current {
  std::string fixture_key;
  std::unique_ptr<Fixture> fixture;
  std::string index_key;
  std::shared_ptr<const AnnIndex> ann;
  double build_s = 0;
} current;

Fixture& fixture(std::size_t rows, std::uint32_t dim, bool clustered) {
  const auto key = fmt::format("{}/{}/{}", rows, dim, clustered);
  if (current.fixture_key != key) {
    // The old index and table go before the new table is made, so the two fixtures do not fill
    // memory together. The index key must be cleared as well: it names only the build parameters,
    // and an index over the former table would otherwise pass for a match.
    current.ann.reset();
    current.index_key.clear();
    current.fixture.reset();
    current.fixture = std::make_unique<Fixture>(rows, dim, clustered);
    current.fixture_key = key;
  }
  return *current.fixture;
}

// Answers the cached index, or builds one when the parameters differ from the last. The key does
// not name the fixture, so `f` must be the one fixture() returned last. The reference holds until
// the next call that replaces the index or the fixture.
const AnnIndex& built_index(Fixture& f, AnnParams p) {
  const auto key = fmt::format("{}/{}", p.m, p.ef_construction);
  if (current.index_key != key) {
    current.ann.reset();
    const auto t0 = std::chrono::steady_clock::now();
    current.ann = AnnIndex::build(f.matrix, p);
    // Kept beside the index, so a benchmark that reuses the graph still reports the time its build
    // took.
    current.build_s = seconds_since(t0);
    current.index_key = key;
  }
  return *current.ann;
}

void exact_search(benchmark::State& state, Fixture& f) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(nearest_exact(*f.matrix, f.queries[i++ % f.queries.size()].data(), k));
}

void approximate_search(benchmark::State& state, Fixture& f, AnnParams p, std::size_t ef) {
  // Built before the loop, so the build is not part of the timed searches.
  const auto& ann = built_index(f, p);
  std::size_t i = 0;
  for (auto _ : state) {
    auto q = f.queries[i++ % f.queries.size()].data();
    benchmark::DoNotOptimize(ef ? ann.search(q, k, ef) : ann.search(q, k));
  }
  // A second pass over all queries, outside the timed loop, because the loop yields only an
  // average and no percentiles or recall.
  const auto m = measure(f, ann, ef);
  state.counters["p50_ms"] = m.p50_ms;
  state.counters["p99_ms"] = m.p99_ms;
  state.counters["recall@50"] = m.recall;
  // An `ef` of 0 is reported as the breadth the index derives from its size and k.
  state.counters["ef"] = static_cast<double>(ef ? ef : AnnIndex::search_breadth(ann.size(), k));
  state.counters["build_s"] = current.build_s;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_mb());
  // The graph's own measure at build; an untrusted graph leaves the store's searches exact.
  state.counters["self_recall"] = ann.measured_recall().value_or(-1);
  state.counters["trusted"] = ann.trusted() ? 1 : 0;
}

// Saving and loading the default graph (the restart path).
void save_and_load(benchmark::State& state, Fixture& f) {
  const auto& ann = built_index(f, AnnParams{});
  // An array rather than a literal: mkdtemp writes the chosen name over the X's.
  char templ[] = "/tmp/tovimar-bench-ann-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  const fs::path file = dir / "graph";
  double save_s = 0, load_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = ann.save(file); !st) state.SkipWithError(st.error().c_str());
    save_s = seconds_since(t0);
    // The clock starts again, so the load time leaves out the save.
    t0 = std::chrono::steady_clock::now();
    auto loaded = AnnIndex::load(file, f.matrix);
    load_s = seconds_since(t0);
    // Both graphs answer the same queries at the default breadth and must reach equal recall.
    // These two passes fall inside the iteration's own time, so the save and load costs are to be
    // read from the counters.
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    else if (measure(f, **loaded, 0).recall != measure(f, ann, 0).recall) state.SkipWithError("loaded graph answers differently");
  }
  std::error_code ec;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file, ec)) / 1e6;
  state.counters["save_s"] = save_s;
  state.counters["load_s"] = load_s;
  state.counters["rebuild_s"] = current.build_s;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tovimar

int main(int argc, char** argv) {
  using namespace tovimar;
  benchmark::Initialize(&argc, argv);
  const std::size_t rows = env_size("TOVIMAR_BENCH_ANN_ROWS", 1000000);
  const auto dim = static_cast<std::uint32_t>(env_size("TOVIMAR_BENCH_ANN_DIM", 768));
  const bool sweep = env_size("TOVIMAR_BENCH_ANN_SWEEP", 0) != 0;
  // Benchmarks run in the order they are registered. Keeping each fixture's together means its
  // table is made once, and save_load can reuse the default graph that approx built.
  for (bool clustered : {true, false}) {
    const auto tag = fmt::format("{}/{}x{}", clustered ? "clustered" : "uniform", rows, dim);
    auto reg = [&](const std::string& name, auto fn) {
      return benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    // The fixture is made when the benchmark runs, not when it is registered, so one filtered out
    // costs nothing. The library may call the function several times to settle the iteration
    // count; the cache makes the repeats cheap.
    reg("exact/" + tag, [=](benchmark::State& s) { exact_search(s, fixture(rows, dim, clustered)); });
    reg("approx/" + tag,
        [=](benchmark::State& s) { approximate_search(s, fixture(rows, dim, clustered), AnnParams{}, 0); });
    reg("save_load/" + tag, [=](benchmark::State& s) { save_and_load(s, fixture(rows, dim, clustered)); })
        ->Iterations(1);
    if (!sweep) continue;
    // Links per node and build breadth: the former default first.
    const std::pair<std::size_t, std::size_t> builds[] = {{16, 64}, {16, 128}, {24, 128}, {32, 128}, {32, 200}};
    // Search breadth is the inner loop because it needs no new graph: 25 benchmarks per fixture
    // share five builds.
    for (const auto& [m, efc] : builds)
      for (std::size_t ef : {128, 192, 256, 384, 512}) {
          const AnnParams p{m, efc};
          reg(fmt::format("sweep/{}/M={}/efC={}/ef={}", tag, m, efc, ef),
              [=](benchmark::State& s) { approximate_search(s, fixture(rows, dim, clustered), p, ef); })
              ->Iterations(50);
      }
  }
  benchmark::RunSpecifiedBenchmarks();
  // Frees the table and graph here rather than during static destruction.
  current = {};
  benchmark::Shutdown();
}
