// Folder-scan throughput over 1,000 generated media files (half short clips,
// half JPEG stills): a first import (no probe cache, no thumbnails) and a rescan
// of the unchanged folder (probe cache and thumbnails present).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "platform/base_dirs.hpp"
#include "media/probe_cache.hpp"
#include "index/scan.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace tovimar;

namespace {

constexpr int file_count = 1000;

const fs::path& library() {
  static const fs::path dir = [] {
    // TOVIMAR_BENCH_DIR reuses the files (and caches) of an earlier run.
    std::string templ = (fs::temp_directory_path() / "tovimar-bench-XXXXXX").string();
    if (const char* reuse = std::getenv("TOVIMAR_BENCH_DIR"))
      templ = reuse;
    else if (!::mkdtemp(templ.data()))
      std::abort();
    fs::path root(templ);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "home/cache").c_str(), 1);
    fs::path lib = root / "library";
    if (fs::exists(lib / fmt::format("photo{:04}.jpg", file_count / 2 - 1))) return lib;
    fs::create_directories(lib);
    auto make = [](std::vector<std::string> args) {
      ProcessCommand cmd{"ffmpeg", {"-nostdin", "-v", "error", "-y"}};
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
      auto out = run_process(cmd);
      if (!out || !out->success()) std::abort();
    };
    make({"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", (lib / "clip0000.mp4").string()});
    make({"-f", "lavfi", "-i", "testsrc=s=640x480", "-frames:v", "1", (lib / "photo0000.jpg").string()});
    for (int i = 1; i < file_count / 2; ++i) {
      fs::copy_file(lib / "clip0000.mp4", lib / fmt::format("clip{:04}.mp4", i));
      fs::copy_file(lib / "photo0000.jpg", lib / fmt::format("photo{:04}.jpg", i));
    }
    return lib;
  }();
  return dir;
}

// The probe cache the scans read: a fresh one has nothing in memory.
std::unique_ptr<ProbeCache> probes = std::make_unique<ProbeCache>();

void forget_everything() {
  probes = std::make_unique<ProbeCache>();
  if (auto p = probe_cache_path()) fs::remove(*p);
  if (auto c = cache_dir()) fs::remove_all(*c / "thumbs");
}

void BM_ScanFirstImport(benchmark::State& state) {
  const auto& lib = library();
  for (auto _ : state) {
    state.PauseTiming();
    forget_everything();
    state.ResumeTiming();
    auto items = scan_folder(*probes, lib, nullptr);
    if (!items || items->size() != file_count) state.SkipWithError("scan failed");
  }
  state.counters["files/s"] = benchmark::Counter(file_count, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScanUnchanged(benchmark::State& state) {
  const auto& lib = library();
  (void)scan_folder(*probes, lib, nullptr);  // fills whatever is missing from the caches
  for (auto _ : state) {
    auto items = scan_folder(*probes, lib, nullptr);
    if (!items || items->size() != file_count) state.SkipWithError("scan failed");
  }
  state.counters["files/s"] = benchmark::Counter(file_count, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ScanFirstImport)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanUnchanged)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
