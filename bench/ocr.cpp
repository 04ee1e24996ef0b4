// Milliseconds per frame of reading on-screen text with the real detection and
// recognition models (adapted copies of the ones scripts/setup unpacks), at the
// pass's two intra-op threads, split into the detector's run, the recogniser's
// runs and everything around them (resizing, input planes, box finding, crops,
// decoding). The floor is the two models' own time; `overhead` is the whole
// reading over that floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/ocr/ocr_engine.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovimar;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / "tovimar-bench-ocr";
  std::vector<RgbImage> frames;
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

}  // namespace

BENCHMARK_MAIN();
