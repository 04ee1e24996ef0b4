// Frames per second of the faces pass on generated 1280 x 720 clips (two squares
// of colour on black, so two faces a frame) with the
// synthetic detector and recogniser of the faces tests, and the same figure for
// each of its steps: frame extraction (one ffmpeg run per frame against one run
// per clip of a batch), detection, recognition, crop encoding and registry
// writes. The floors: a bare ffmpeg decode of the clip, and each model alone on
// a ready tensor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "analysis/faces/assign.hpp"
#include "analysis/faces/face_detect.hpp"
#include "analysis/faces/faces_pass.hpp"
#include "analysis/pass_run.hpp"
#include "app/app.hpp"
#include "cost.hpp"
#include "app/pass_services.hpp"
#include "inference/runtime_library.hpp"
#include "library/library_table.hpp"
#if __has_include("library/pass_frames.hpp")
#include "library/pass_frames.hpp"
#endif
#include "library/path_hash.hpp"
#include "library/store_access.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovimar;

// Together these give 4 x 16 = 64 frames for the whole pass. The slicing further down takes full
// batches without clamping the end, so frames_per_clip has to stay a multiple of
// frames_per_face_batch.
constexpr int clip_count = 4;
constexpr int frames_per_clip = 16;

// Runs ffmpeg with the caller's arguments after the common ones: -nostdin keeps it from reading
// the terminal and -y lets repeated runs overwrite their output. The result is false both when the
// process could not be run and when it ended in failure.
bool ffmpeg(std::vector<std::string> args) {
  ProcessCommand cmd{"ffmpeg", {"-nostdin", "-v", "error", "-y"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = run_process(cmd);
  return out && out->success();
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Inputs shared by the benchmarks: clips, their frame rows, loaded models, one decoded frame and
// an app with a filled library. Construction stops at the first failure and leaves ready false, so
// a benchmark must check ready before it touches the other members, which may be empty or null.
struct Fixture {
  fs::path root;
  std::vector<fs::path> clips;
  std::vector<FrameRow> frames;
  std::shared_ptr<FaceSessions> sessions;
  RgbImage frame_image;
  std::unique_ptr<HeadlessShell> shell;
  std::unique_ptr<App> app;
  bool ready = false;

  Fixture() {
    // mkdtemp replaces the XXXXXX in place, so it needs this writable string, which holds the real
    // directory name afterwards.
    std::string templ = (fs::temp_directory_path() / "tovimar-bench-faces-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return;
    root = templ;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "home/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home/config").c_str(), 1);
    // data_dir() is asked only after HOME and the XDG variables point below root, which keeps the
    // models, the library and the registry out of the user's own directories. Moving this call
    // above the setenv lines would break that.
    const fs::path models = *data_dir() / "models" / "faces-yunet-sface";
    auto made = run_process(ProcessCommand{
        "/usr/bin/python3", {TOVIMAR_SOURCE_DIR "/tests/analysis/faces/make_face_models.py", models.string()}});
    if (!made || !made->success()) return;
    const char* colours[] = {"red", "lime", "blue", "yellow"};
    for (int c = 0; c < clip_count; ++c) {
      fs::path clip = root / fmt::format("clip{}.mp4", c);
      // The squares move with the clip number so that the clips differ. Clip 3 has its first
      // square at x = 128 + 192 = 320 in yellow and its second at y = 320 + 192 = 512 in red, the
      // colour index wrapping from 4 to 0; its lower edge at 576 still fits the 720 lines.
      std::string boxes = fmt::format("drawbox=x={}:y=128:w=64:h=64:color={}:t=fill,"
                                      "drawbox=x=640:y={}:w=64:h=64:color={}:t=fill",
                                      128 + 64 * c, colours[c], 320 + 64 * c, colours[(c + 1) % 4]);
      if (!ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=25:d=16", "-vf", boxes, "-c:v", "libx264", "-preset",
                   "ultrafast", "-pix_fmt", "yuv420p", clip.string()}))
        return;
      clips.push_back(clip);
      // Times run from 0.5 to 15.5 seconds, one in the middle of each second of the 16-second
      // clip, so no request falls past its end. The thumb is a distinct label for each frame, such
      // as the clip's path followed by @3; no image is written there.
      for (int i = 0; i < frames_per_clip; ++i)
        frames.push_back(FrameRow{clip.string(), clip.stem().string(), "clip", root.string(), 1, i + 0.5,
                                  fmt::format("{}@{}", clip.string(), i)});
    }
    locate_onnx_runtime();
    auto loaded = load_face_sessions(models / "yunet.onnx", models / "sface.onnx",
                                     face_session_threads(std::thread::hardware_concurrency()));
    if (!loaded) return;
    sessions = *loaded;
    const fs::path still = root / "still.jpg";
    // One frame of the first clip, at the height the pass uses, becomes the ready image for the
    // detection, recognition and crop benchmarks, which therefore measure no extraction.
    if (!make_thumbnail(clips[0], still, 3.5, face_frame_height)) return;
    auto decoded = decode_rgb_image(still);
    if (!decoded) return;
    frame_image = *decoded;

    shell = std::make_unique<HeadlessShell>();
    // The app is built on a reference to the shell. Since shell is declared before app, it is also
    // destroyed after it.
    app = std::make_unique<App>(*shell);
    auto conn = app->state().store.connect_blocking();
    if (!conn) return;
    const Schema schema = library_schema(3);
    // The width 3 has to agree in three places: this schema, each row's vector and the
    // build_library_batch call below.
    auto library = conn->store->create_table("library", schema);
    if (!library) return;
    std::vector<LibraryRow> rows;
    for (const auto& f : frames) {
      LibraryRow row;
      row.video_id = path_hash(f.path);
      row.path = f.path;
      row.name = f.name;
      row.kind = f.kind;
      row.t = f.t;
      row.thumb = f.thumb;
      row.source_root = f.source_root;
      row.mtime = f.mtime;
      row.vector = {1, 0, 0};
      rows.push_back(std::move(row));
    }
    auto batch = build_library_batch(schema, rows, 3);
    // Set last, so it is true only when every earlier step succeeded and the rows were appended.
    ready = batch && library->append(*batch);
  }
  // The app goes first, so that it is shut down before the directory with its store is deleted.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call and shared by all later ones, so the costly setup happens once,
// whichever benchmarks are selected, and before the timed loop of the first to ask. It is torn
// down at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Removes the faces table, people.json and the faces cache, so that the next pass finds no earlier
// results to build on. State that does not exist yet is fine: the table is dropped only if
// present, and the file removals ignore errors.
void forget_faces(Fixture& f) {
  auto conn = f.app->state().store.connect_blocking();
  if (conn && conn->store->has_table("faces").value_or(false)) (void)conn->store->drop_table("faces");
  std::error_code ec;
  fs::remove(*data_dir() / "people.json", ec);
  fs::remove_all(*cache_dir() / "faces", ec);
}

// Each iteration starts from a clean state, with the clearing kept out of the timing. The fps
// counter comes from its own clock and is overwritten each time, so the reported value is that of
// the last iteration: 64 frames in 4 seconds give 16.
void BM_FacesPass(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  for (auto _ : state) {
    state.PauseTiming();
    forget_faces(f);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    PassServices services = pass_services(*f.app);
    // The pass is a coroutine on the app's executor, and get() blocks this thread until it has
    // finished. Other threads must therefore be running that executor, or the wait would never
    // end.
    auto run = boost::asio::co_spawn(f.app->executor(), faces_pass_run(services), boost::asio::use_future).get();
    if (!run) return state.SkipWithError(run.error().c_str());
    state.counters["fps"] = f.frames.size() / seconds(start);
  }
}

// Frame extraction of one clip's 16 frames: a run each, or one run for a batch's frames.
void extract(benchmark::State& state, bool one_run) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  const fs::path dir = f.root / "extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<FrameRequest> requests;
    // These are the same times as the fixture's rows for a clip, so both ways of extracting are
    // asked for identical frames.
    for (int i = 0; i < frames_per_clip; ++i) requests.push_back({i + 0.5, dir / fmt::format("{}.jpg", i)});
    if (one_run) {
      // With batches of 8 the slices are [0, 8) and [8, 16), each one make_thumbnails call.
      for (std::size_t at = 0; at < requests.size(); at += frames_per_face_batch)
        make_thumbnails(f.clips[0], {requests.begin() + at, requests.begin() + at + frames_per_face_batch},
                        face_frame_height);
    } else {
      for (const auto& r : requests) make_thumbnail(f.clips[0], r.output, r.time, face_frame_height);
    }
    state.counters["fps"] = frames_per_clip / seconds(start);
  }
}
void BM_ExtractOneRunPerFrame(benchmark::State& state) { extract(state, false); }

using bench::Cost;
using bench::cost_of;

// The pass's frame extraction for one clip's 16 frames (two batches of 8, as
// the pass makes them), beside its floor: one sequential ffmpeg decode of the
// clip that selects the same 16 frames and writes them at the same size. Where
// indexing wrote the pass's frames from its own decode, the pass takes those
// over instead (what writing them costs indexing shows in bench_index's
// BM_IndexFullHD, with and without them). They take turns TOVIMAR_BENCH_ROUNDS
// (3) times; wall and processor seconds of each round.
void BM_FaceFramesBesideFloor(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  const char* rounds_text = std::getenv("TOVIMAR_BENCH_ROUNDS");
  // Text that is not a number parses as 0 and is raised to 1, so at least one round runs and the
  // counters have a measurement behind them.
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 3;
  const fs::path work = f.root / "extract-work", floor_dir = f.root / "extract-floor";
  // The fixture adds rows clip by clip, so the first 16 all belong to clip 0, the one the floor
  // decodes.
  const std::vector<FrameRow> rows(f.frames.begin(), f.frames.begin() + frames_per_clip);
  // Empties a directory before a measurement, so that files from an earlier round or variant can't
  // stand in for work that should be timed.
  auto fresh = [](const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  };
  auto extract_batches = [&](const std::vector<FrameRow>& frames) {
    for (std::size_t at = 0; at < frames.size(); at += frames_per_face_batch)
      extract_frame_images(work, {frames.begin() + at, frames.begin() + at + frames_per_face_batch});
  };
  // Each round overwrites these, so the counters show the last round while the printed lines show
  // them all. Without pass_frames.hpp, indexed keeps its zeros.
  Cost floor, seeks, indexed;
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r) {
      fresh(floor_dir);
      floor = cost_of([&] {
        // At 25 frames per second the filter keeps n = 13, 38, ... 388, which is 16 of the 400
        // frames, the first at 0.52 seconds and so close to the 0.5 asked of the pass. The
        // backslashes keep the commas inside the expression from ending the filter. Passthrough
        // stops ffmpeg from repeating frames to fill the gaps left by select.
        ffmpeg({"-i", f.clips[0].string(), "-vf", fmt::format("select='eq(mod(n\\,25)\\,13)',scale=-1:{}", face_frame_height),
                "-fps_mode", "passthrough", "-q:v", "4", (floor_dir / "f%02d.jpg").string()});
      });
      fresh(work);
      seeks = cost_of([&] { extract_batches(rows); });
#if __has_include("library/pass_frames.hpp")
      // The same frames as indexing leaves them beside the library's frame images.
      const fs::path library_frames = *cache_dir() / "frames";
      fs::create_directories(library_frames);
      std::vector<FrameRow> from_index = rows;
      for (std::size_t i = 0; i < from_index.size(); ++i) {
        const fs::path thumb = library_frames / fmt::format("bench_{:03}.jpg", i);
        // The images come from the seeks measurement just done, so this copy has to run after it
        // and before work is emptied again. It goes to the path pass_frame_image() derives from
        // thumb, and the row's thumb is then changed to match.
        fs::copy_file(frame_image_path(work, rows[i]), pass_frame_image(thumb), fs::copy_options::overwrite_existing);
        from_index[i].thumb = thumb.string();
      }
      // Without this, the frames extracted by the seeks would still lie in work during the next
      // measurement.
      fresh(work);
      indexed = cost_of([&] { extract_batches(from_index); });
#endif
      fmt::print("round {}: floor (one decode with select) {:.3f}s wall {:.3f}s cpu | seeks {:.3f}s wall {:.3f}s cpu "
                 "({:.2f}x cpu) | from the index's decode {:.4f}s wall {:.4f}s cpu\n",
                 r + 1, floor.wall, floor.cpu, seeks.wall, seeks.cpu, seeks.cpu / floor.cpu, indexed.wall, indexed.cpu);
      // Shows each round as it ends, even when stdout is a pipe and would otherwise be buffered.
      std::fflush(stdout);
    }
  state.counters["floor_cpu_s"] = floor.cpu;
  state.counters["seeks_cpu_s"] = seeks.cpu;
  state.counters["indexed_cpu_s"] = indexed.cpu;
}
void BM_ExtractOneRunPerBatch(benchmark::State& state) { extract(state, true); }

// The floor of extraction: decoding and scaling the whole 16-second clip once (400 frames).
void BM_BareDecode(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The null muxer discards the frames, so no encoding or image writing is counted.
    if (!ffmpeg({"-i", f.clips[0].string(), "-vf", "scale=-1:720", "-f", "null", "-"}))
      return state.SkipWithError("ffmpeg failed");
    state.counters["decoded_fps"] = 400 / seconds(start);
  }
}

void BM_Detection(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  for (auto _ : state) {
    auto run = run_detector(f.sessions->detector, f.frame_image);
    // The frame holds two squares, so any other number of faces means the detector isn't doing the
    // expected work and its speed would say nothing.
    if (!run || run->error || run->faces.size() != 2) return state.SkipWithError("detector failed");
  }
  // kIsRate divides by the elapsed time, which is wall time under UseRealTime: 100 iterations in 2
  // seconds give 50.
  state.counters["fps"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DetectorAlone(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  const std::vector<float> tensor(3 * 640 * 640, 0.0f);
  std::vector<std::string> names;
  // Builds twelve names, cls_8, obj_8, bbox_8 and kps_8 and then the same for 16 and 32, so that
  // the bare run is asked for every one of these outputs.
  for (int s : {8, 16, 32})
    for (auto k : {"cls", "obj", "bbox", "kps"}) names.push_back(fmt::format("{}_{}", k, s));
  for (auto _ : state) {
    auto out = f.sessions->detector.run({{"input", Tensor::from<float>({1, 3, 640, 640}, tensor)}}, names);
    if (!out) return state.SkipWithError(out.error().c_str());
  }
  state.counters["fps"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Recognition(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  // Detection runs once, outside the loop, to supply landmarks. The loop then aligns and embeds
  // the first face only, so the rate is per face and includes the alignment.
  auto run = run_detector(f.sessions->detector, f.frame_image);
  if (!run || run->faces.empty()) return state.SkipWithError("no face");
  for (auto _ : state) {
    auto e = embed_face(f.sessions->recogniser, align_face(f.frame_image, run->faces[0].landmarks));
    if (!e) return state.SkipWithError("recogniser failed");
  }
  state.counters["faces_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RecogniserAlone(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  // The tensor already has the recogniser's 112 x 112 input size, so the difference from
  // BM_Recognition is mainly the alignment and the handling around the model.
  const std::vector<float> tensor(3 * 112 * 112, 1.0f);
  for (auto _ : state) {
    auto out = f.sessions->recogniser.run({{"data", Tensor::from<float>({1, 3, 112, 112}, tensor)}}, {"fc1"});
    if (!out) return state.SkipWithError(out.error().c_str());
  }
  state.counters["faces_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CropEncoding(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  const fs::path crop = f.root / "crop.jpg";
  // A fixed box and one output path serve each iteration, so no detection is mixed into the
  // figure.
  for (auto _ : state) save_face_crop(f.frame_image, Box{512, 256, 64, 64}, crop);
  state.counters["crops_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// One batch of 8 frames with two faces each against a registry of 200 people,
// read and written back through people.json.
void BM_RegistryWrites(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture could not be made");
  // Clears what an earlier benchmark left behind, so the registry starts as exactly the 200 seeded
  // people.
  forget_faces(f);
  Registry seed;
  for (int i = 0; i < 200; ++i) {
    std::vector<float> c(128, 0.0f);
    // Each person's vector has a single 1, at i mod 128. Past 128 people the positions repeat: p1
    // and p129 both have it at 0.
    c[static_cast<std::size_t>(i) % 128] = 1;
    seed.people.push_back(Person{fmt::format("p{}", i + 1), "", c, 3, "c.jpg", 0.5f});
  }
  seed.next = 200;
  if (!write_registry(seed)) return state.SkipWithError("registry write failed");
  const std::vector<FrameRow> batch(f.frames.begin(), f.frames.begin() + frames_per_face_batch);
  std::vector<std::vector<DetectedFace>> faces;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::vector<float> e(128, 0.0f);
    // Both faces of frame i carry the same vector, equal to that of two seeded people: frame 0
    // matches p1 and p129, frame 7 matches p8 and p136. The faces thus have exact counterparts in
    // the registry.
    e[i] = 1;
    faces.push_back({DetectedFace{e, "a.jpg", batch[i], 0.4f, 0.9}, DetectedFace{e, "b.jpg", batch[i], 0.6f, 0.9}});
  }
  PeopleRegistry lock;
  for (auto _ : state) {
    // The seed isn't restored between iterations, so each batch continues from the registry the
    // one before it left.
    auto rows = assign_batch(lock, batch, faces, 0);
    if (!rows) return state.SkipWithError(rows.error().c_str());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()) * frames_per_face_batch,
                                             benchmark::Counter::kIsRate);
}

// Wall time is used because much of the work happens in child processes and on other threads,
// which the calling thread's processor time would miss. The slow benchmarks fix their iteration
// count; the others leave it to the library.
BENCHMARK(BM_FacesPass)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ExtractOneRunPerFrame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExtractOneRunPerBatch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FaceFramesBesideFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Detection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectorAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Recognition)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RecogniserAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CropEncoding)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RegistryWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
