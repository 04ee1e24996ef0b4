// Seconds per frame of the captions pass (library read, helper, rows written
// 32 at a time, events) against the caption helper alone on the same frames,
// with the tiny model pair of the caption tests ("word": 48 tokens per frame)
// on generated 320x180 JPEG thumbnails. The helper's model load is measured on
// its own (an empty input) and amortised over batches of 1, 16 and 128 frames.
//
// captions/sequences/{tiny,standin}: seconds per frame of the helper describing
// the frames one at a time (before, -np 1) and caption_sequences at once
// (after), beside the floor: the model's own work for the same tokens, batched
// the same way, without the helper (bench/floor/caption_decode.cpp). Each
// helper run includes its model load. The three run in turn, CAPTIONS_BENCH_ROUNDS
// times (3), on CAPTIONS_BENCH_FRAMES frames (8) with CAPTIONS_BENCH_THREADS
// threads (helper_thread_count()). "standin" is a random-weight pair in the
// shapes of a 0.5-billion-parameter model (make_tiny_vlm.py standin), written
// once under the temporary folder; "tiny" is the tests' fixed-output pair. The
// counter captions_differ counts frames whose caption differs between before and after.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "analysis/captions/captions_pass.hpp"
#include "app/app.hpp"
#include "app/pass_services.hpp"
#include "library/library_table.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/store.hpp"
#include "util/process.hpp"

#include "cost.hpp"
#include "standin.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  fs::path thumbs;
  CaptionModelFiles files;
  bool ready = false;

  Fixture() {
    char templ[] = "/tmp/tovimar-bench-captions-XXXXXX";
    root = ::mkdtemp(templ);
    ::setenv("HOME", root.c_str(), 1);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(var);
    const fs::path models = *data_dir() / "models" / std::string(caption_model_id);
    fs::create_directories(models);
    auto made = run_process(ProcessCommand{"/usr/bin/python3",
                                           {TOVIMAR_SOURCE_DIR "/tests/captioner/make_tiny_vlm.py",
                                            TOVIMAR_LLAMA_ROOT "/source/gguf-py", (root / "vlm").string()}});
    if (!made || !made->success()) return;
    fs::copy_file(root / "vlm/model-word.gguf", models / "model.gguf");
    fs::copy_file(root / "vlm/mmproj.gguf", models / "mmproj.gguf");
    files = {models / "model.gguf", models / "mmproj.gguf"};

    // The pass finds the helper on PATH.
    const fs::path tools = root / "tools";
    fs::create_directories(tools);
    fs::create_symlink(fs::path(TOVIMAR_BUILD_DIR) / "tovimar-caption", tools / "tovimar-caption");
    const std::string path = tools.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);

    thumbs = root / "thumbs";
    fs::create_directories(thumbs);
    for (int i = 0; i < 128; ++i)
      cv::imwrite((thumbs / fmt::format("{:03}.jpg", i)).string(),
                  cv::Mat(180, 320, CV_8UC3, cv::Scalar(i * 2, 255 - i, 90)));
    ready = true;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string thumb(std::size_t i) const { return (thumbs / fmt::format("{:03}.jpg", i)).string(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The helper alone, started as the pass starts it, on the first `n` frames.
void helper_alone(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string input;
  for (std::size_t i = 0; i < n; ++i) input += f.thumb(i) + "\n";
  for (auto _ : state) {
    auto out = run_process(caption_command(f.files, helper_thread_count()), ProcessOptions{.stdin_data = input});
    if (!out || !out->success()) return state.SkipWithError("tovimar-caption failed");
  }
  state.counters["s_per_frame"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole pass over a library of the first `n` frames, from no captions.
void captions_pass(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  const auto n = static_cast<std::size_t>(state.range(0));
  HeadlessShell shell;
  App app(shell, 2);
  auto conn = app.state().store.connect_blocking();
  if (!conn) return state.SkipWithError(conn.error().c_str());
  for (auto name : {"library", "captions"})
    if (auto had = conn->store->has_table(name); had && *had) (void)conn->store->drop_table(name);
  std::vector<LibraryRow> rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back({"v", "/media/clip.mp4", "clip", "clip", double(i), std::nullopt, f.thumb(i), "/media", 1, {1, 0, 0}});
  auto library = conn->store->create_table("library", library_schema(3));
  if (!library || !library->append(*build_library_batch(library_schema(3), rows, 3)))
    return state.SkipWithError("library table could not be written");

  for (auto _ : state) {
    state.PauseTiming();
    if (auto had = conn->store->has_table("captions"); had && *had) (void)conn->store->drop_table("captions");
    state.ResumeTiming();
    PassServices services = pass_services(app);
    auto done = boost::asio::co_spawn(app.executor(), captions_pass_run(services), boost::asio::use_future).get();
    if (!done) return state.SkipWithError(done.error().c_str());
  }
  state.counters["s_per_frame"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The 0.5B-shaped stand-in pair under the temporary folder, written on first use.
std::optional<CaptionModelFiles> standin_files() {
  const fs::path dir = fs::temp_directory_path() / "tovimar-bench-vlm-standin";
  const CaptionModelFiles files{dir / "model-standin.gguf", dir / "mmproj-standin.gguf"};
  if (fs::exists(files.model) && fs::file_size(files.model) > 900'000'000 && fs::exists(files.mmproj)) return files;
  fs::create_directories(dir);
  auto made = run_process(ProcessCommand{"/usr/bin/python3",
                                         {TOVIMAR_SOURCE_DIR "/tests/captioner/make_tiny_vlm.py",
                                          TOVIMAR_LLAMA_ROOT "/source/gguf-py", dir.string(), "standin"}});
  if (!made || !made->success()) return std::nullopt;
  return files;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Before (one frame at a time), after (caption_sequences at once) and the floor, in turn.
void helper_sequences(benchmark::State& state, bool standin) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  const auto files = standin ? standin_files() : std::optional(f.files);
  if (!files) return state.SkipWithError("the stand-in could not be written");
  const int frames = bench::env_count("CAPTIONS_BENCH_FRAMES", 8);
  const int rounds = bench::env_count("CAPTIONS_BENCH_ROUNDS", 3);
  const unsigned threads = static_cast<unsigned>(bench::env_count("CAPTIONS_BENCH_THREADS", int(helper_thread_count())));
  std::string input;
  for (int i = 0; i < frames; ++i) input += f.thumb(static_cast<std::size_t>(i)) + "\n";

  std::string before_out, after_out;
  bool ok = true;
  auto helper = [&](unsigned sequences, std::string& out) {
    auto ran = run_process(caption_command(*files, threads, sequences), ProcessOptions{.stdin_data = input});
    ok &= ran && ran->success();
    if (ran) out = ran->stdout_text;
  };
  auto floor = [&] {
    auto ran = run_process(ProcessCommand{TOVIMAR_CAPTION_FLOOR,
                                          {files->model.string(), files->mmproj.string(), f.thumb(0),
                                           std::string(caption_prompt), "48", std::to_string(caption_sequences),
                                           std::to_string(threads), std::to_string(frames)}});
    ok &= ran && ran->success();
  };

  bench::Cost sum_before, sum_after, sum_floor;
  std::size_t differ = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const bench::Cost b = bench::cost_of([&] { helper(1, before_out); });
      const bench::Cost a = bench::cost_of([&] { helper(caption_sequences, after_out); });
      const bench::Cost w = bench::cost_of(floor);
      const double n = frames;
      fmt::print("round {}: s per frame, wall / CPU: before (-np 1) {:.3f} / {:.3f}, after (-np {}) {:.3f} / {:.3f}, "
                 "floor {:.3f} / {:.3f}; after/floor {:.2f} wall {:.2f} CPU; before/floor {:.2f} wall {:.2f} CPU\n",
                 r + 1, b.wall / n, b.cpu / n, caption_sequences, a.wall / n, a.cpu / n, w.wall / n, w.cpu / n,
                 a.wall / w.wall, a.cpu / w.cpu, b.wall / w.wall, b.cpu / w.cpu);
      std::fflush(stdout);
      sum_before += b;
      sum_after += a;
      sum_floor += w;
      const auto before_lines = lines_of(before_out), after_lines = lines_of(after_out);
      if (before_lines.size() != after_lines.size()) ok = false;
      for (std::size_t i = 0; i < std::min(before_lines.size(), after_lines.size()); ++i)
        differ += before_lines[i] != after_lines[i];
    }
  }
  if (!ok) return state.SkipWithError("a run failed");
  state.counters["threads"] = threads;
  state.counters["captions_differ"] = static_cast<double>(differ);
  // Milliseconds per frame.
  bench::count_per_unit(state, sum_before, sum_after, sum_floor, static_cast<double>(frames) * rounds);
}

}  // namespace
}  // namespace tovimar

int main(int argc, char** argv) {
  using namespace tovimar;
  // Arg 0: the helper loads its model and ends (the load cost alone).
  benchmark::RegisterBenchmark("captions/helper_alone", helper_alone)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
  for (std::int64_t n : {1, 16, 128}) {
    benchmark::RegisterBenchmark("captions/helper_alone", helper_alone)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("captions/pass", captions_pass)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  for (bool standin : {false, true})
    benchmark::RegisterBenchmark(standin ? "captions/sequences/standin" : "captions/sequences/tiny",
                                 [standin](benchmark::State& state) { helper_sequences(state, standin); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
