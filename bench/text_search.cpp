// Latency and memory of word search (`search_text`'s core) over 10k, 100k and
// 1M text rows: half transcript rows, a quarter captions, a quarter on-screen
// text, 100 rows per file, synthetic sentences of 8-12 words from a 5000-word
// vocabulary, and a 384-value text embedding for every transcript and caption
// row. The query has a vector, so every search scores all rows by keywords and
// by meaning, ranks them and looks the files with hits up in the `library`
// table of a real store. Queries alternate between one and two words. The
// rows sit in the caches as after the first search.
// The floor runs between the searches: every row's whole-word test of each
// query term and, for every row with a vector, its dot product with the query
// from the contiguous matrix the search scores, on all cores.
// Counters: p50/p95 in milliseconds, and the floor's (floor_p50/floor_p95);
// cpu_ms and floor_cpu_ms, CPU time per search and per floor pass; index_mb,
// the resident memory that the rows (with their normalised texts, keys and
// word indexes), the stored vectors and their matrix take; raw_mb, the bytes
// of the texts (path, name, text) and vectors.
// TOVIMAR_BENCH_MAX_ROWS caps the sizes (for a quick run).
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "app/app.hpp"
#include "library/library_table.hpp"
#include "library/path_hash.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"
#include "search/text_normalize.hpp"
#include "search/text_scoring.hpp"
#include "search/text_search.hpp"
#include "shell/headless/headless_shell.hpp"
#include "synthetic.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t vec_dim = 384;
constexpr std::size_t rows_per_file = 100;
constexpr std::size_t vocabulary = 5000;

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::string word(std::size_t i) { return fmt::format("w{}", i); }

struct Fixture {
  fs::path root;
  HeadlessShell shell;
  std::unique_ptr<App> app;
  std::shared_ptr<const TextVectorMap> vectors;
  TextTableRef speech, captions, onscreen;
  std::shared_ptr<const TextVectorMatrix> matrix;  // the one the searches score
  double index_mb = 0, raw_mb = 0;

  explicit Fixture(std::size_t n) {
    char templ[] = "/tmp/tovimar-bench-text-XXXXXX";
    root = ::mkdtemp(templ);
    ::setenv("HOME", root.c_str(), 1);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(var);
    app = std::make_unique<App>(shell);

    const std::size_t files = std::max<std::size_t>(1, n / rows_per_file);
    // The library table: four frames per file.
    {
      auto conn = app->state().store.connect_blocking();
      auto table = conn->store->create_table("library", library_schema(4));
      std::vector<LibraryRow> rows;
      for (std::size_t f = 0; f < files; ++f) {
        const std::string path = fmt::format("/media/folder{}/clip{}.mp4", f % 10, f);
        for (int k = 0; k < 4; ++k)
          rows.push_back(LibraryRow{path_hash(path), path, fmt::format("clip{}", f), "clip", k * 30.0, 120.0,
                                    fmt::format("/thumbs/{}_{}.jpg", f, k), "/media", 0, std::vector<float>(4, 0.5f)});
      }
      (void)table->append(*build_library_batch(library_schema(4), rows, 4));
    }

    const double before = rss_mb();
    bench::Rng rng;
    auto speech_rows = std::make_shared<std::vector<TextRow>>();
    auto caption_rows = std::make_shared<std::vector<TextRow>>();
    auto onscreen_rows = std::make_shared<std::vector<TextRow>>();
    auto map = std::make_shared<TextVectorMap>();
    double raw = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t f = i % files;
      std::string text;
      const std::size_t words = 8 + rng.next() % 5;
      for (std::size_t w = 0; w < words; ++w) {
        if (w) text += ' ';
        text += word(rng.next() % vocabulary);
      }
      const std::string path = fmt::format("/media/folder{}/clip{}.mp4", f % 10, f);
      const double t = static_cast<double>((i / files) % 200) * 3.0;
      raw += static_cast<double>(path.size() + text.size() + fmt::format("clip{}", f).size());
      const std::size_t kind = i % 4;
      if (kind <= 1)
        speech_rows->push_back(make_speech_row(path, fmt::format("clip{}", f), text, t, t + 2.5));
      else if (kind == 2)
        caption_rows->push_back(make_frame_text_row(path, fmt::format("clip{}", f), text, t));
      else
        onscreen_rows->push_back(make_frame_text_row(path, fmt::format("clip{}", f), text, t));
      if (kind <= 2) {
        std::vector<float> v(vec_dim);
        for (auto& x : v) x = rng.uniform();
        bench::normalise(v.data(), vec_dim);
        raw += vec_dim * sizeof(float);
        (*map)[path_hash(text)] = std::move(v);
      }
    }
    vectors = map;
    // The rows stand for text tables that the store does not hold.
    const TableMark no_table = absent_table_mark(app->state().store.connect_blocking()->store);
    TextCaches& caches = app->state().text_rows;
    speech = make_text_table(std::move(*speech_rows));
    captions = make_text_table(std::move(*caption_rows));
    onscreen = make_text_table(std::move(*onscreen_rows));
    caches.speech.put(no_table, speech);
    caches.captions.put(no_table, captions);
    caches.ocr.put(no_table, onscreen);
    matrix = app->state().text_search.vector_matrix.get(vectors, speech, captions, vec_dim);
    index_mb = rss_mb() - before;
    raw_mb = raw / 1048576.0;
  }

  ~Fixture() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The floor of one search: each term's whole-word test of every row, and the
// dot products of the rows that have a vector.
std::size_t floor_pass(const Fixture& fx, const std::string& query, const std::vector<float>& qv) {
  const std::vector<std::string> terms = query_terms(normalize_text(query));
  const TextTable* tables[] = {fx.speech.get(), fx.captions.get(), fx.onscreen.get()};
  std::size_t found = 0;
  for (const TextTable* table : tables) {
    const auto& rows = table->rows;
    found += tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, rows.size(), 4096), std::size_t{0},
        [&](const auto& range, std::size_t n) {
          for (std::size_t i = range.begin(); i != range.end(); ++i)
            for (const auto& term : terms) n += contains_words(term, rows[i].norm);
          return n;
        },
        std::plus<>());
  }
  const auto scores = fx.matrix->scores(qv);
  benchmark::DoNotOptimize(scores.data());
  return found;
}

void BM_TextSearch(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  Fixture fx(n);
  App& app = *fx.app;
  TextSearchServices services;
  services.store = &app.state().store;
  services.text_rows = &app.state().text_rows;
  services.state = &app.state().text_search;
  bench::Rng qrng;
  std::vector<float> qv(vec_dim);
  for (auto& x : qv) x = qrng.uniform();
  bench::normalise(qv.data(), vec_dim);
  services.embed_query = [&qv](const std::string&) -> std::optional<std::vector<float>> { return qv; };
  services.text_vectors = [&fx]() -> asio::awaitable<Result<std::shared_ptr<const TextVectorMap>>> {
    co_return fx.vectors;
  };
  services.item_titles = [] { return std::map<std::string, std::string>{}; };

  std::vector<double> ms, floor_ms;
  double cpu = 0, floor_cpu = 0;
  std::size_t hits = 0;
  std::size_t q = 0;
  for (auto _ : st) {
    // One-word queries (about 0.2% of the rows match) alternate with two-word ones.
    std::string query = word((q * 37) % vocabulary);
    if (q % 2) query += " " + word((q * 101 + 7) % vocabulary);
    ++q;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = bench::cpu_seconds();
    auto fut = asio::co_spawn(app.executor(), text_search(services, query, std::nullopt, std::nullopt),
                              asio::use_future);
    auto result = fut.get();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu += bench::cpu_seconds() - c0;
    const auto f0 = std::chrono::steady_clock::now();
    const double fc0 = bench::cpu_seconds();
    benchmark::DoNotOptimize(floor_pass(fx, query, qv));
    floor_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
    floor_cpu += bench::cpu_seconds() - fc0;
    if (!result) {
      st.SkipWithError(result.error().c_str());
      break;
    }
    hits += result->size();
  }
  std::sort(ms.begin(), ms.end());
  std::sort(floor_ms.begin(), floor_ms.end());
  if (!ms.empty()) {
    st.counters["p50_ms"] = ms[ms.size() / 2];
    st.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    st.counters["floor_p50"] = floor_ms[floor_ms.size() / 2];
    st.counters["floor_p95"] = floor_ms[std::min(floor_ms.size() - 1, floor_ms.size() * 95 / 100)];
    st.counters["cpu_ms"] = cpu / static_cast<double>(ms.size()) * 1e3;
    st.counters["floor_cpu_ms"] = floor_cpu / static_cast<double>(ms.size()) * 1e3;
    st.counters["p50_ratio"] = ms[ms.size() / 2] / floor_ms[floor_ms.size() / 2];
  }
  st.counters["hits"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
  st.counters["index_mb"] = fx.index_mb;
  st.counters["raw_mb"] = fx.raw_mb;
}

void sizes(benchmark::internal::Benchmark* b) {
  std::size_t cap = SIZE_MAX;
  if (const char* v = std::getenv("TOVIMAR_BENCH_MAX_ROWS")) cap = std::strtoull(v, nullptr, 10);
  for (std::size_t n : {10000ul, 100000ul, 1000000ul})
    if (n <= cap) b->Arg(static_cast<std::int64_t>(n));
}

BENCHMARK(BM_TextSearch)->Apply(sizes)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovimar

BENCHMARK_MAIN();
