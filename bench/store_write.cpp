// Writes to a library table of 768-dimension vectors: append throughput in
// batches of 64 and 256 rows, delete throughput with `IN` lists of 200 paths,
// and the refresh of the in-memory vector copy after an append (carried
// forward in place, and loaded afresh as after another process's write).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "store/store.hpp"
#include "library/store_access.hpp"
#include "store/vector_matrix.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t dim = 768;

Schema schema() { return Schema{{text_field("path"), text_field("source_root"), vector_field("vector", dim)}}; }

RecordBatch rows(std::size_t first, std::size_t n) {
  TextColumn path, root;
  VectorColumn vec{dim, std::vector<float>(n * dim), {}};
  for (std::size_t i = 0; i < n; ++i) {
    path.values.push_back(fmt::format("/lib/f{}/v{}.mp4", (first + i) % 10, first + i));
    root.values.push_back(fmt::format("/lib/f{}", (first + i) % 10));
    for (std::uint32_t j = 0; j < dim; ++j) vec.values[i * dim + j] = static_cast<float>((first + i + j) % 97) / 97.f;
  }
  return *make_batch(schema(), {std::move(path), std::move(root), std::move(vec)});
}

struct TempStore {
  fs::path folder;
  std::shared_ptr<Store> store;
  Table table;
  TempStore() {
    char templ[] = "/tmp/tovimar-bench-XXXXXX";
    folder = ::mkdtemp(templ);
    store = *Store::open(folder);
    table = *store->create_table("library", schema());
  }
  ~TempStore() {
    table = Table();
    store.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  void fill(std::size_t n) {
    for (std::size_t at = 0; at < n; at += 4096) (void)table.append(rows(at, std::min<std::size_t>(4096, n - at)));
  }
};

void append_batches(benchmark::State& state) {
  const auto batch_rows = static_cast<std::size_t>(state.range(0));
  TempStore s;
  s.fill(100000);
  (void)s.table.vectors();  // searches keep the vector copy loaded; appends carry it forward
  std::size_t next = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = rows(next, batch_rows);
    next += batch_rows;
    state.ResumeTiming();
    if (auto st = s.table.append(batch); !st) state.SkipWithError(st.error().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_rows));
}

void delete_in_200(benchmark::State& state) {
  TempStore s;
  constexpr std::size_t total = 200000;
  s.fill(total);
  (void)s.table.vectors();
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (next + 200 > total) {
      state.SkipWithError("ran out of rows");
      break;
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < 200; ++i, ++next) paths.push_back(fmt::format("/lib/f{}/v{}.mp4", next % 10, next));
    auto filter = where_in("path", paths);
    state.ResumeTiming();
    auto n = s.table.delete_rows(filter);
    if (!n || *n != 200) state.SkipWithError("delete did not remove 200 rows");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 200));
}

// The refresh of the vector copy after an append of 64 rows, with no search
// holding the old copy (the usual case while indexing).
void refresh_after_append(benchmark::State& state) {
  auto m = std::make_shared<VectorMatrix>(dim);
  std::vector<float> row(dim, 0.5f);
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < n; ++i) m->push_back(static_cast<std::int64_t>(i + 1), row.data());
  std::vector<std::int64_t> ids(64);
  std::vector<float> data(64 * dim, 0.25f);
  std::shared_ptr<const VectorMatrix> current = std::move(m);
  std::int64_t next = static_cast<std::int64_t>(n) + 1;
  for (auto _ : state) {
    for (auto& id : ids) id = next++;
    current = VectorMatrix::with_rows(std::move(current), ids, data);
    benchmark::DoNotOptimize(current);
  }
}

// A full load of the copy, as after a write by another process.
void reload_after_outside_write(benchmark::State& state) {
  TempStore s;
  s.fill(static_cast<std::size_t>(state.range(0)));
  auto other = *Store::open(s.folder);
  auto other_table = *other->open_table("library");
  std::size_t next = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    (void)other_table.append(rows(next, 64));
    next += 64;
    state.ResumeTiming();
    auto m = s.table.vectors();
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(append_batches)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(delete_in_200)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(refresh_after_append)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(reload_after_outside_write)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tovimar

BENCHMARK_MAIN();
