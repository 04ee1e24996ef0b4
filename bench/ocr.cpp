// Milliseconds per frame of reading on-screen text with the real detection and
// recognition models (adapted copies of the ones scripts/setup unpacks), at the
// pass's two intra-op threads, split into the detector's run, the recogniser's
// runs and everything around them (resizing, input planes, box finding, crops,
// decoding). The floor is the two models' own time; `overhead` is the whole
// reading over that floor.
//
// BM_ReadFramesSideBySide is the pass's reading of many frames (thumbnail files,
// 32 a frame chunk, one set of models per two cores) beside the best settings
// here, interleaved in TOVIMAR_BENCH_ROUNDS (3) rounds, wall and processor time:
//   before  the old settings: one set of models, arena and memory pattern off,
//           one frame at a time;
//   after   read_frame_texts as the pass calls it with a whole grant of the cores;
//   floor   the same number of model sets, each on its own thread with a fixed
//           share of the frames (nothing shared, no chunks), and the models' own
//           time in it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "analysis/ocr/ocr_engine.hpp"
#include "analysis/ocr/ocr_pass.hpp"
#include "standin.hpp"
#include "util/cpu_budget.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovimar;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / "tovimar-bench-ocr";
  std::vector<RgbImage> frames;
  std::vector<std::string> files;
  std::optional<OcrModels> models;
  std::string error;

  Fixture() {
    fs::create_directories(dir);
    auto ok = [this](const Result<ProcessOutput>& r) {
      if (r && r->success()) return true;
      error = r ? r->stderr_text : r.error();
      return false;
    };
    if (!ok(run_process(ProcessCommand{"/usr/bin/python3",
                                       {TOVIMAR_SOURCE_DIR "/tests/analysis/ocr/adapt_ocr_models.py",
                                        TOVIMAR_OCR_MODELS_DIR, dir.string()}})))
      return;
    // Thumbnails as the indexing writes them (JPEG, 270 pixels high): a title,
    // a title with a caption line, and a busy sign of four lines.
    const std::string font = "fontfile=/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf";
    const std::vector<std::string> scenes = {
        "drawtext=" + font + ":text=OPEN:fontsize=64:x=150:y=100",
        "drawtext=" + font + ":text=Harbour Walk:fontsize=40:x=40:y=40,drawtext=" + font +
            ":text=Sunday morning market:fontsize=24:x=40:y=200",
        "drawtext=" + font + ":text=PLATFORM 4:fontsize=32:x=20:y=20,drawtext=" + font +
            ":text=Departures 10.45:fontsize=28:x=20:y=80,drawtext=" + font +
            ":text=Mind the gap:fontsize=28:x=20:y=140,drawtext=" + font + ":text=EXIT:fontsize=36:x=300:y=200",
    };
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      const fs::path jpg = dir / ("frame" + std::to_string(i) + ".jpg");
      if (!ok(run_process(ProcessCommand{"ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                    "color=c=white:s=480x270", "-vf", scenes[i] + ":fontcolor=black",
                                                    "-frames:v", "1", jpg.string()}})))
        return;
      auto image = decode_rgb_image(jpg);
      if (!image) {
        error = image.error();
        return;
      }
      frames.push_back(std::move(*image));
      files.push_back(jpg.string());
    }
    auto loaded = load_ocr_models(dir / "det.onnx", dir / "rec.onnx");
    if (!loaded) {
      error = loaded.error();
      return;
    }
    models.emplace(std::move(*loaded));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadFrame(benchmark::State& state) {
  auto& f = fixture();
  if (!f.models) return state.SkipWithError(("fixture could not be made: " + f.error).c_str());
  OcrModelTimes times;
  std::size_t frames = 0, lines = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& frame : f.frames) {
      auto read = ocr_engine(*f.models, frame, &times);
      if (!read) return state.SkipWithError(read.error().c_str());
      lines += read->size();
      ++frames;
    }
  }
  const double total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const double det_ms = std::chrono::duration<double, std::milli>(times.detector).count();
  const double rec_ms = std::chrono::duration<double, std::milli>(times.recognizer).count();
  const double n = static_cast<double>(frames);
  state.counters["ms_per_frame"] = total_ms / n;
  state.counters["detector_ms"] = det_ms / n;
  state.counters["recognizer_ms"] = rec_ms / n;
  state.counters["pre_post_ms"] = (total_ms - det_ms - rec_ms) / n;
  state.counters["overhead"] = total_ms / (det_ms + rec_ms);
  state.counters["lines_per_frame"] = static_cast<double>(lines) / n;
}
BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

// The models as the pass loaded them before: arena and memory pattern off.
Result<OcrModels> load_old_settings(const fs::path& dir) {
  SessionSettings old;
  old.intra_op_threads = 2;
  old.cpu_memory_arena = false;
  old.memory_pattern = false;
  old.allow_spinning = false;
  auto rec = TRY(open_session_file(dir / "rec.onnx", old));
  auto charset = TRY(rec.custom_metadata("character"));
  if (!charset) return fail("no charset");
  auto det = TRY(open_session_file(dir / "det.onnx", old));
  return OcrModels{std::move(det), std::move(rec), character_list(*charset)};
}

void BM_ReadFramesSideBySide(benchmark::State& state) {
  auto& f = fixture();
  if (!f.models) return state.SkipWithError(("fixture could not be made: " + f.error).c_str());
  const unsigned cores = usable_cores();
  const std::size_t sets = std::max(1u, cores / ocr_session_threads);
  const char* rounds_env = std::getenv("TOVIMAR_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  std::vector<PendingFrame> frames;
  for (int copy = 0; copy < 32; ++copy)
    for (const auto& file : f.files) frames.push_back(PendingFrame{"/m/c.mp4", "c", "/m", file, 1, double(copy)});

  auto old_models = load_old_settings(f.dir);
  if (!old_models) return state.SkipWithError(old_models.error().c_str());
  OcrReaders readers, floor_readers;
  for (std::size_t i = 0; i < sets; ++i) {
    auto a = load_ocr_models(f.dir / "det.onnx", f.dir / "rec.onnx");
    auto b = load_ocr_models(f.dir / "det.onnx", f.dir / "rec.onnx");
    if (!a || !b) return state.SkipWithError("models did not load");
    readers.push_back(std::make_unique<OcrModels>(std::move(*a)));
    floor_readers.push_back(std::make_unique<OcrModels>(std::move(*b)));
  }
  std::vector<std::string> texts_before, texts_after;
  bool ok = true;
  auto before = [&] {
    texts_before.clear();
    for (const auto& frame : frames) {
      auto image = decode_rgb_image(frame.thumb);
      auto lines = image ? ocr_engine(*old_models, *image) : Result<std::vector<std::string>>(fail("no image"));
      ok &= static_cast<bool>(lines);
      texts_before.push_back(lines ? join_frame_lines(*lines) : "");
    }
  };
  auto after = [&] {
    texts_after.clear();
    for (std::size_t at = 0; at < frames.size(); at += ocr_frames_per_chunk) {
      std::vector<PendingFrame> chunk(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                      frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), at + ocr_frames_per_chunk)));
      for (auto& row : read_frame_texts(readers, chunk)) texts_after.push_back(row.text);
    }
  };
  std::vector<OcrModelTimes> model_times(sets);
  auto floor = [&] {
    std::vector<std::jthread> threads;
    for (std::size_t s = 0; s < sets; ++s)
      threads.emplace_back([&, s] {
        for (std::size_t i = s; i < frames.size(); i += sets) {
          auto image = decode_rgb_image(frames[i].thumb);
          if (image) (void)ocr_engine(*floor_readers[s], *image, &model_times[s]);
        }
      });
  };
  before();
  after();
  floor();  // warm-up of every set
  model_times.assign(sets, {});
  bench::Cost sum_before, sum_after, sum_floor;
  double model_ms = 0;
  const double n = static_cast<double>(frames.size());
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r) {
      const bench::Cost b = bench::cost_of(before), a = bench::cost_of(after);
      model_times.assign(sets, {});
      const bench::Cost fl = bench::cost_of(floor);
      double models = 0;
      for (const auto& t : model_times)
        models += std::chrono::duration<double, std::milli>(t.detector + t.recognizer).count();
      model_ms += models;
      fmt::print("round {}: ms per frame, wall / CPU: before {:.1f} / {:.1f}, after {:.1f} / {:.1f}, "
                 "floor {:.1f} / {:.1f} ({} sets; the models' own {:.1f} ms per frame per set); "
                 "after/floor {:.2f} wall, {:.2f} CPU; before/floor {:.2f} wall\n",
                 r + 1, 1e3 * b.wall / n, 1e3 * b.cpu / n, 1e3 * a.wall / n, 1e3 * a.cpu / n, 1e3 * fl.wall / n,
                 1e3 * fl.cpu / n, sets, models / n, a.wall / fl.wall, a.cpu / fl.cpu, b.wall / fl.wall);
      sum_before += b;
      sum_after += a;
      sum_floor += fl;
    }
  if (!ok) return state.SkipWithError("a reading failed");
  if (texts_before != texts_after) return state.SkipWithError("the pass read other text than the old settings");
  const double all = n * rounds;
  state.counters["sets"] = static_cast<double>(sets);
  bench::count_per_unit(state, sum_before, sum_after, sum_floor, all);
}
BENCHMARK(BM_ReadFramesSideBySide)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
