// Real-time factor of transcribing one file (sound extraction, whisper-cli,
// reading the transcript) on a 10-minute generated clip, against a bare
// whisper-cli run on the same 16 kHz WAV: the ratio is the transcription's own
// overhead. Uses the tiny random-weight whisper model of the speech tests and
// the whisper-cli beside the build; both runs at the helper thread count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "analysis/pass_run.hpp"
#include "analysis/speech/transcribe.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovimar;

// Must agree with the `-t 600` given to ffmpeg below. Both benchmarks divide by it, so a run of 30
// seconds reports an rtf of 30 / 600 = 0.05.
constexpr double clip_seconds = 600;

// `dir` is declared first because the initialisers of the other paths read it, and members are
// initialised in declaration order.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / "tovimar-bench-speech";
  fs::path model = dir / "ggml-base.bin";
  fs::path clip = dir / "talk.mp4";
  fs::path wav = dir / "talk.wav";
  fs::path whisper = fs::path(TOVIMAR_BUILD_DIR) / "whisper-cli";
  bool ready = false;

  Fixture() {
    fs::create_directories(dir);
    auto ok = [](const Result<ProcessOutput>& r) { return r && r->success(); };
    // Each command reads what an earlier one wrote, and `&&` stops at the first failure, leaving
    // `ready` false. The short spoken sentence is looped without end and cut at 600 seconds. The
    // WAV is taken from the finished clip, so both benchmarks hear the same sound.
    ready = ok(run_process(ProcessCommand{"/usr/bin/python3",
                                          {TOVIMAR_SOURCE_DIR "/tests/analysis/speech/make_tiny_whisper.py", model.string()}})) &&
            ok(run_process(ProcessCommand{"espeak-ng", {"-w", (dir / "voice.wav").string(),
                                                        "The quick brown fox jumps over the lazy dog. Again and again."}})) &&
            ok(run_process(ProcessCommand{"ffmpeg", {"-nostdin", "-v", "error", "-y", "-stream_loop", "-1", "-i",
                                                     (dir / "voice.wav").string(), "-f", "lavfi", "-i",
                                                     "color=c=blue:s=64x48:r=10", "-t", "600", "-c:v", "libx264",
                                                     "-preset", "ultrafast", "-c:a", "aac", clip.string()}})) &&
            ok(run_process(ProcessCommand{"ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", clip.string(), "-vn", "-ac",
                                                     "1", "-ar", "16000", "-c:a", "pcm_s16le", wav.string()}}));
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built by whichever benchmark asks first, before its timed loop, then shared by both and
  // removed at program exit.
  static Fixture f;
  return f;
}

void BM_TranscribeFile(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  TranscribeSetup setup = transcribe_setup(f.model);
  // The same executable as the bare run, so the two rtf figures differ only by the work around it.
  setup.whisper = ProcessCommand{f.whisper.string()};
  setup.cache_dir = f.dir / "cache";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto segments = transcribe_file(setup, f.clip, helper_thread_count());
    if (!segments) return state.SkipWithError(segments.error().text.c_str());
    state.counters["rtf"] = seconds_since(start) / clip_seconds;
  }
}

void BM_BareWhisperCli(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The WAV was already extracted by the fixture, so this time holds no sound extraction.
    ProcessCommand cmd{f.whisper.string(), whisper_arguments(f.model, f.wav, f.dir / "bare", helper_thread_count())};
    auto out = run_process(cmd);
    if (!out || !out->success()) return state.SkipWithError("whisper-cli failed");
    state.counters["rtf"] = seconds_since(start) / clip_seconds;
  }
}

// Real time is used because the work happens in child processes, whose processor time the
// benchmark's default CPU clock leaves out.
BENCHMARK(BM_BareWhisperCli)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TranscribeFile)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
