// Indexing cost on a generated folder (50 clips of 30 s from testsrc2 and 50
// stills) with a tiny image/text model, so the figures are the pipeline's own:
// a cold run (no frame images, no probe cache, empty table), a run that finds the
// frame images already made, a re-run of the unchanged folder beside a bare walk
// of the same folder, and the stages of one clip one by one (probe, scene
// detection, frame extraction, preprocessing, inference, append).
//
// BM_IndexFullHD is the indexing of camera-sized media beside its floor, in one
// run: 1080p clips whose parts come from different sources (so scene detection
// finds cuts) and large JPEG stills, indexed cold, taking turns with a bare
// decode of the same clips (`ffmpeg -i clip -f null -`, one after another) and
// beside the model inference of the same frames. BM_IndexShortClips does the
// same for 10, 40 and 160 short 720p clips, per file. BM_IndexPhotos is a
// folder of 12 MP stills alone, indexed with the stills sent to the image tower
// one at a time and several at a time, beside the bare decode plus the model.
// Sizes: TOVIMAR_BENCH_HD_CLIPS (2), TOVIMAR_BENCH_HD_SECONDS (120),
// TOVIMAR_BENCH_HD_STILLS (20), TOVIMAR_BENCH_HD_GOP (frames between keyframes,
// 250 as x264 makes by default), TOVIMAR_BENCH_PHOTOS (20).
// The generated folder is kept under the temporary folder and reused by later
// runs with the same sizes. TOVIMAR_BENCH_TOWER=vit-b16 puts the real-sized
// stand-in image tower (bench/standin.hpp) in place of the tiny one, so the
// model's share shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cost.hpp"

#include "app/app.hpp"
#include "app/services.hpp"
#include "embedder/embedder.hpp"
#include "index/indexing.hpp"
#include "library/library_table.hpp"
#include "library/model.hpp"
#include "library/store_access.hpp"
#include "media/clip_reader.hpp"
#include "media/frame_times.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "platform/folder_walk.hpp"
#include "media/probe_cache.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/process.hpp"
#include "standin.hpp"

namespace fs = std::filesystem;
using namespace tovimar;

namespace {

using bench::env_count;

int clip_count() { return env_count("TOVIMAR_BENCH_CLIPS", 50); }

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using bench::Cost;
using bench::cost_of;
using bench::cpu_seconds;

// Both towers of the dual encoder: vision = mean colour, text = mean of token rows.
constexpr const char* model_script = R"(
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper
d = sys.argv[1]
x = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, 224, 224])
y = helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["n", 3])
w = numpy_helper.from_array(np.eye(3, dtype=np.float32), "w")
g = helper.make_graph([helper.make_node("ReduceMean", ["pixel_values"], ["m"], axes=[2, 3], keepdims=0),
                       helper.make_node("MatMul", ["m", "w"], ["image_embeds"])], "vision", [x], [y], [w])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]); m.ir_version = 8
onnx.save(m, d + "/vision.onnx")
e = numpy_helper.from_array(np.ones((1024, 3), dtype=np.float32), "e")
x = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 6])
y = helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 3])
g = helper.make_graph([helper.make_node("Gather", ["e", "input_ids"], ["g"], axis=0),
                       helper.make_node("ReduceMean", ["g"], ["text_embeds"], axes=[1], keepdims=0)],
                      "text", [x], [y], [e])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]); m.ir_version = 8
onnx.save(m, d + "/text.onnx")
)";

void make(std::vector<std::string> args) {
  ProcessCommand cmd{"ffmpeg", {"-nostdin", "-v", "error", "-y"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = run_process(cmd);
  if (!out || !out->success()) std::abort();
}

struct Bench {
  fs::path library;
  std::unique_ptr<HeadlessShell> shell;
  std::unique_ptr<App> app;
  // The probe cache indexing reads: a fresh one has nothing in memory.
  std::unique_ptr<ProbeCache> probes = std::make_unique<ProbeCache>();
};

Bench& bench() {
  static Bench b = [] {
    Bench b;
    std::string templ = (fs::temp_directory_path() / "tovimar-bench-index-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    const fs::path root(templ);
    bench::use_home_under(root);
    const fs::path model = *data_dir() / "models" / "siglip-b16";
    fs::create_directories(model);
    std::ofstream(model / "make.py") << model_script;
    if (std::system(("/usr/bin/python3 '" + (model / "make.py").string() + "' '" + model.string() + "'").c_str()))
      std::abort();
    fs::copy_file(fs::path(TOVIMAR_SOURCE_DIR) / "tests/embedder/data/bpe_clip.json", model / "tokenizer.json");
    // With TOVIMAR_BENCH_TOWER=vit-b16 the image tower is the real-sized stand-in.
    const char* tower = std::getenv("TOVIMAR_BENCH_TOWER");
    const bool vit = tower && std::string_view(tower) == "vit-b16";
    if (vit) {
      const fs::path standin = fs::temp_directory_path() / "tovimar-bench-vit-b16";
      if (!bench::write_vit_b16(standin)) std::abort();
      fs::remove(model / "vision.onnx");
      fs::create_symlink(standin / "vision.onnx", model / "vision.onnx");
      if (!bench::write_wide_text_tower(model / "text.onnx")) std::abort();
    }
    std::ofstream(model / "config.json")
        << fmt::format(R"({{"image_size": 224, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 6,
              "pad_token_id": 0, "embed_dim": {}, "normalize_embeddings": true}})", vit ? 768 : 3);
    b.library = root / "library";
    fs::create_directories(b.library);
    make({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", (b.library / "clip0000.mp4").string()});
    make({"-f", "lavfi", "-i", "testsrc2=s=1280x720", "-frames:v", "1", (b.library / "photo0000.jpg").string()});
    for (int i = 1; i < clip_count(); ++i) {
      fs::copy_file(b.library / "clip0000.mp4", b.library / fmt::format("clip{:04}.mp4", i));
      fs::copy_file(b.library / "photo0000.jpg", b.library / fmt::format("photo{:04}.jpg", i));
    }
    b.shell = std::make_unique<HeadlessShell>();
    b.app = std::make_unique<App>(*b.shell);
    return b;
  }();
  return b;
}

void drop_library(App& app) {
  auto conn = app.state().store.connect_blocking();
  if (conn && conn->store->has_table("library").value_or(false)) (void)conn->store->drop_table("library");
}

void forget_frames_and_probes(Bench& b) {
  b.probes = std::make_unique<ProbeCache>();
  if (auto p = probe_cache_path()) fs::remove(*p);
  fs::remove_all(*cache_dir() / "frames");
}

void run_index(benchmark::State& state, Bench& b, const fs::path& folder, bool pass_frames = false) {
  IndexServices services = index_services(*b.app);
  services.probes = b.probes.get();
  services.pass_frames_wanted = [pass_frames] { return pass_frames; };
  auto r = run_index_pipeline_blocking(services, folder.string());
  if (!r) state.SkipWithError(r.error().c_str());
  else state.counters["frames"] = double(r->frames);
}

void BM_IndexCold(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    drop_library(*b.app);
    forget_frames_and_probes(b);
    state.ResumeTiming();
    run_index(state, b, b.library);
  }
}

void BM_IndexFrameImagesPresent(benchmark::State& state) {
  auto& b = bench();
  run_index(state, b, b.library);
  for (auto _ : state) {
    state.PauseTiming();
    drop_library(*b.app);
    state.ResumeTiming();
    run_index(state, b, b.library);
  }
}

std::size_t walk_once(const fs::path& folder) {
  std::size_t n = 0;
  walk_folder(folder, [](const fs::path&) { return true; }, [&](const fs::path&) { ++n; });
  return n;
}

// The walk with each file's modification time: what telling a changed file
// from an unchanged one needs at the least.
double walk_with_mtimes_once(const fs::path& folder) {
  double sum = 0;
  walk_folder_with_mtimes(folder, [](const fs::path&) { return true; }, [&](const fs::path&, double t) { sum += t; });
  return sum;
}

// A re-run of the unchanged folder, beside a bare walk of the same folder and a
// walk that reads each file's modification time (the best of as many walks as
// re-runs, each timed the same way).
void BM_IndexUnchanged(benchmark::State& state) {
  auto& b = bench();
  run_index(state, b, b.library);
  double best_run = 1e9, best_walk = 1e9, best_walk_mtimes = 1e9;
  for (auto _ : state) {
    const auto started = Clock::now();
    run_index(state, b, b.library);
    best_run = std::min(best_run, seconds_since(started));
    state.PauseTiming();
    const auto walk_started = Clock::now();
    benchmark::DoNotOptimize(walk_once(b.library));
    best_walk = std::min(best_walk, seconds_since(walk_started));
    const auto timed_started = Clock::now();
    benchmark::DoNotOptimize(walk_with_mtimes_once(b.library));
    best_walk_mtimes = std::min(best_walk_mtimes, seconds_since(timed_started));
    state.ResumeTiming();
  }
  state.counters["rerun_ms"] = best_run * 1e3;
  state.counters["walk_ms"] = best_walk * 1e3;
  state.counters["x_walk"] = best_run / best_walk;
  state.counters["walk_mtimes_ms"] = best_walk_mtimes * 1e3;
  state.counters["x_walk_mtimes"] = best_run / best_walk_mtimes;
}

void BM_WalkOnly(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(walk_once(b.library));
}

// `n` camera-sized JPEG stills (12 MP, each of another hue) in `dir`.
void make_stills(const fs::path& dir, int n) {
  for (int i = 0; i < n; ++i)
    make({"-f", "lavfi", "-i", fmt::format("testsrc2=s=4032x3024:r=1:d=1,hue=h={}", i * 17), "-frames:v", "1", "-q:v",
          "2", (dir / fmt::format("photo{:02}.jpg", i)).string()});
}

// The full-HD folder: clips of three parts from different sources, and stills.
fs::path full_hd_folder() {
  const int clips = env_count("TOVIMAR_BENCH_HD_CLIPS", 2), secs = env_count("TOVIMAR_BENCH_HD_SECONDS", 120),
            stills = env_count("TOVIMAR_BENCH_HD_STILLS", 20), gop = env_count("TOVIMAR_BENCH_HD_GOP", 250);
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("tovimar-bench-index-hd-{}x{}s-{}-g{}", clips, secs, stills, gop);
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const double part = secs / 3.0;
  for (int c = 0; c < clips; ++c) {
    // Each clip starts on another source, so the clips differ.
    const std::vector<std::string> sources = {"testsrc2", "smptehdbars", "testsrc"};
    std::vector<std::string> args;
    for (int i = 0; i < 3; ++i)
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               fmt::format("{}=s=1920x1080:r=30:d={:.3f}", sources[(c + i) % 3], part)});
    args.insert(args.end(), {"-filter_complex", "[0][1][2]concat=n=3:v=1:a=0", "-c:v", "libx264", "-preset", "veryfast",
                             "-g", std::to_string(gop), "-pix_fmt", "yuv420p",
                             (dir / fmt::format("clip{:02}.mp4", c)).string()});
    make(args);
  }
  make_stills(dir, stills);
  std::ofstream(dir / "complete") << "1";
  return dir;
}

// A bare decode of each file, one after another (`ffmpeg -i file -f null -`).
void bare_decode(const std::vector<fs::path>& files) {
  for (const auto& file : files) make({"-i", file.string(), "-f", "null", "-"});
}

std::vector<fs::path> files_named(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == extension) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Cold indexing of the full-HD folder beside its floor, the two taking turns
// TOVIMAR_BENCH_ROUNDS (3) times: the bare decode of its clips one after
// another (and, apart, of its stills), and the model inference of the frames it made.
void BM_IndexFullHD(benchmark::State& state) {
  auto& b = bench();
  const fs::path dir = full_hd_folder();
  const std::vector<fs::path> clips = files_named(dir, ".mp4"), stills = files_named(dir, ".jpg");
  const int rounds = env_count("TOVIMAR_BENCH_ROUNDS", 3);
  Cost index, decode, still_decode, with_faces;
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r) {
      decode = cost_of([&] { bare_decode(clips); });
      still_decode = cost_of([&] { bare_decode(stills); });
      drop_library(*b.app);
      forget_frames_and_probes(b);
      index = cost_of([&] { run_index(state, b, dir); });
      // The same with the faces pass's frames written too (where built).
      drop_library(*b.app);
      forget_frames_and_probes(b);
      with_faces = cost_of([&] { run_index(state, b, dir, true); });
      fmt::print("round {}: bare decode of the clips {:.2f}s wall {:.2f}s cpu, of the stills {:.2f}s wall {:.2f}s cpu | "
                 "index {:.2f}s wall {:.2f}s cpu ({:.2f}x cpu, {:.2f}x wall of the clips' decode; "
                 "{:.2f}x cpu of both decodes) | with the faces frames {:.2f}s wall {:.2f}s cpu ({:.2f}x cpu)\n",
                 r + 1, decode.wall, decode.cpu, still_decode.wall, still_decode.cpu, index.wall, index.cpu,
                 index.cpu / decode.cpu, index.wall / decode.wall, index.cpu / (decode.cpu + still_decode.cpu),
                 with_faces.wall, with_faces.cpu, with_faces.cpu / decode.cpu);
      std::fflush(stdout);
    }
  // The frame images below are those of the plain run.
  drop_library(*b.app);
  forget_frames_and_probes(b);
  run_index(state, b, dir);
  const double index_secs = index.wall, decode_secs = decode.wall;

  auto e = ensure_embedder(b.app->state().embedder);
  if (!e) return state.SkipWithError(e.error().c_str());
  std::vector<std::vector<float>> frames;
  for (const auto& f : fs::directory_iterator(*cache_dir() / "frames"))
    if (auto px = load_frame_image(**e, f.path())) frames.push_back(std::move(*px));
  const std::size_t batch = std::max(1u, (*e)->image_batch);
  const auto infer_started = Clock::now();
  for (std::size_t at = 0; at < frames.size(); at += batch) {
    std::vector<float> pixels;
    const std::size_t end = std::min(frames.size(), at + batch);
    for (std::size_t i = at; i < end; ++i) pixels.insert(pixels.end(), frames[i].begin(), frames[i].end());
    benchmark::DoNotOptimize(embed_image(**e, b.app->state().cpu, std::move(pixels), end - at));
  }
  const double infer_secs = seconds_since(infer_started);
  state.counters["index_s"] = index_secs;
  state.counters["floor_decode_s"] = decode_secs;
  state.counters["floor_infer_s"] = infer_secs;
  state.counters["frame_images"] = double(frames.size());
  state.counters["x_floor"] = index_secs / std::max(decode_secs, infer_secs);
  state.counters["index_cpu_s"] = index.cpu;
  state.counters["floor_decode_cpu_s"] = decode.cpu;
  state.counters["floor_stills_cpu_s"] = still_decode.cpu;
  state.counters["x_floor_cpu"] = index.cpu / decode.cpu;
}

// Cold indexing of a folder of TOVIMAR_BENCH_PHOTOS (20) 12 MP JPEG stills and
// nothing else, the stills sent to the image tower one at a time (before: a
// batch of one) and image_batch at a time (after), beside the floor: a bare
// decode of each still (`ffmpeg -i still -f null -`) plus the model alone on the
// same images in batches of image_batch. The three take turns
// TOVIMAR_BENCH_ROUNDS (3) times; per still.
void BM_IndexPhotos(benchmark::State& state) {
  auto& b = bench();
  const int n = env_count("TOVIMAR_BENCH_PHOTOS", 20);
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovimar-bench-index-photos-{}", n);
  if (!fs::exists(dir / "complete")) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    make_stills(dir, n);
    std::ofstream(dir / "complete") << "1";
  }
  const std::vector<fs::path> stills = files_named(dir, ".jpg");
  auto e = ensure_embedder(b.app->state().embedder);
  if (!e) return state.SkipWithError(e.error().c_str());
  const unsigned batch = std::max(1u, (*e)->image_batch);
  auto cold_index = [&](unsigned image_batch) {
    drop_library(*b.app);
    forget_frames_and_probes(b);
    (*e)->image_batch = image_batch;
    const Cost cost = cost_of([&] { run_index(state, b, dir); });
    (*e)->image_batch = batch;
    return cost;
  };
  // The model's input for each still, as the indexing reads it from the still's frame image.
  cold_index(batch);
  std::vector<float> pixels;
  for (const auto& f : fs::directory_iterator(*cache_dir() / "frames"))
    if (auto px = load_frame_image(**e, f.path())) pixels.insert(pixels.end(), px->begin(), px->end());
  const std::size_t image = 3 * std::size_t{(*e)->config.image_size} * (*e)->config.image_size;
  const std::size_t images = pixels.size() / image;
  if (images != stills.size()) return state.SkipWithError("not every still left a frame image");
  auto model_alone = [&] {
    for (std::size_t at = 0; at < images; at += batch) {
      const std::size_t end = std::min(images, at + batch);
      benchmark::DoNotOptimize(embed_image(**e, b.app->state().cpu,
                                           std::vector<float>(pixels.begin() + static_cast<std::ptrdiff_t>(at * image),
                                                              pixels.begin() + static_cast<std::ptrdiff_t>(end * image)),
                                           end - at));
    }
  };
  const int rounds = env_count("TOVIMAR_BENCH_ROUNDS", 3);
  Cost before, after, floor;
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r) {
      const Cost decode = cost_of([&] { bare_decode(stills); }), model = cost_of(model_alone);
      floor = Cost{decode.wall + model.wall, decode.cpu + model.cpu};
      before = cold_index(1);
      after = cold_index(batch);
      fmt::print("{} stills, round {}: floor {:.3f}s wall {:.3f}s cpu per still (decode {:.3f}s/{:.3f}s, model "
                 "{:.3f}s/{:.3f}s) | one at a time {:.3f}s wall {:.3f}s cpu ({:.2f}x wall, {:.2f}x cpu of the floor) | "
                 "{} at a time {:.3f}s wall {:.3f}s cpu ({:.2f}x wall, {:.2f}x cpu of the floor)\n",
                 n, r + 1, floor.wall / n, floor.cpu / n, decode.wall / n, decode.cpu / n, model.wall / n,
                 model.cpu / n, before.wall / n, before.cpu / n, before.wall / floor.wall, before.cpu / floor.cpu,
                 batch, after.wall / n, after.cpu / n, after.wall / floor.wall, after.cpu / floor.cpu);
      std::fflush(stdout);
    }
  bench::count_per_unit(state, before, after, floor, n);
}

// A folder of `n` short 720p clips (copies of one, each indexed on its own):
// TOVIMAR_BENCH_SHORT_SECONDS (10) seconds of three parts from different sources.
fs::path short_clips_folder(int n) {
  const int secs = env_count("TOVIMAR_BENCH_SHORT_SECONDS", 10);
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovimar-bench-index-short-{}x{}s", n, secs);
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> args;
  const std::vector<std::string> sources = {"testsrc2", "smptehdbars", "testsrc"};
  for (const auto& source : sources)
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("{}=s=1280x720:r=30:d={:.3f}", source, secs / 3.0)});
  args.insert(args.end(), {"-filter_complex", "[0][1][2]concat=n=3:v=1:a=0", "-c:v", "libx264", "-preset", "veryfast",
                           "-pix_fmt", "yuv420p", (dir / "clip0000.mp4").string()});
  make(args);
  for (int i = 1; i < n; ++i) fs::copy_file(dir / "clip0000.mp4", dir / fmt::format("clip{:04}.mp4", i));
  std::ofstream(dir / "complete") << "1";
  return dir;
}

// Cold indexing of 10, 40 or 160 short 720p clips beside the bare decode of the
// same clips, taking turns TOVIMAR_BENCH_ROUNDS (3) times; per file.
void BM_IndexShortClips(benchmark::State& state) {
  auto& b = bench();
  const int n = static_cast<int>(state.range(0));
  const fs::path dir = short_clips_folder(n);
  const std::vector<fs::path> clips = files_named(dir, ".mp4");
  const int rounds = env_count("TOVIMAR_BENCH_ROUNDS", 3);
  Cost index, decode;
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r) {
      decode = cost_of([&] { bare_decode(clips); });
      drop_library(*b.app);
      forget_frames_and_probes(b);
      index = cost_of([&] { run_index(state, b, dir); });
      fmt::print("{} clips, round {}: bare decode {:.3f}s wall {:.3f}s cpu per file | index {:.3f}s wall {:.3f}s cpu "
                 "per file ({:.2f}x cpu, {:.2f}x wall)\n",
                 n, r + 1, decode.wall / n, decode.cpu / n, index.wall / n, index.cpu / n, index.cpu / decode.cpu,
                 index.wall / decode.wall);
      std::fflush(stdout);
    }
  state.counters["index_cpu_s_per_file"] = index.cpu / n;
  state.counters["floor_cpu_s_per_file"] = decode.cpu / n;
  state.counters["x_floor_cpu"] = index.cpu / decode.cpu;
  state.counters["x_floor"] = index.wall / decode.wall;
}

// A clip's frame times and frame images, beside the floor (a bare decode of the
// clip by ffmpeg): as ffmpeg runs made them (the scene detector in stretches, two
// seeked frames per run, a few runs at once; only with TOVIMAR_BENCH_FFMPEG_RUNS=1),
// as the clip reader made them in two steps (a decode for the cuts, then seeks
// inside the program), and in the one decode that gives both (where built).
// They take turns, TOVIMAR_BENCH_ROUNDS (3) times over the full-HD folder's
// clips, one clip at a time; wall and processor seconds and ratios of each round.
void BM_ClipFramesFullHD(benchmark::State& state) {
  const fs::path dir = full_hd_folder();
  const std::vector<fs::path> clips = files_named(dir, ".mp4");
  const fs::path out = fs::temp_directory_path() / fmt::format("tovimar-bench-clip-frames-{}", ::getpid());
  const unsigned runs = media_runs_at_once();
  const char* runs_wanted = std::getenv("TOVIMAR_BENCH_FFMPEG_RUNS");
  const bool with_runs = runs_wanted && std::string_view(runs_wanted) == "1";
  auto fresh = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  auto output = [&](const fs::path& clip, std::size_t i) {
    return out / fmt::format("{}_{:03}.jpg", clip.stem().string(), i);
  };
  auto requests_for = [&](const fs::path& clip, const std::vector<double>& times) {
    std::vector<FrameRequest> all;
    for (std::size_t i = 0; i < times.size(); ++i) all.push_back({times[i], output(clip, i)});
    return all;
  };
  auto ffmpeg_runs = [&] {
    for (const auto& clip : clips) {
      const double dur = probe_media(clip)->duration.value_or(0);
      const auto all = requests_for(clip, times_from_cuts(scene_cuts(clip, dur, scene_parts(dur)), dur));
      std::vector<std::jthread> workers;
      std::atomic<std::size_t> next{0};
      for (unsigned w = 0; w < runs; ++w)
        workers.emplace_back([&] {
          for (std::size_t at = next.fetch_add(2); at < all.size(); at = next.fetch_add(2))
            make_thumbnails(clip, std::vector<FrameRequest>(all.begin() + at, all.begin() + std::min(all.size(), at + 2)),
                            frame_image_height, 1);
        });
    }
  };
  auto two_steps = [&] {
    for (const auto& clip : clips) {
      const double dur = probe_media(clip)->duration.value_or(0);
      auto cuts = read_scene_cuts(clip, runs);
      if (!cuts) return state.SkipWithError("the clip reader did not take the clip on");
      read_clip_frames(clip, requests_for(clip, times_from_cuts(*cuts, dur)), frame_image_height, runs);
    }
  };
  auto one_decode = [&] {
    for (const auto& clip : clips) {
      const double dur = probe_media(clip)->duration.value_or(0);
      auto images = [&](std::size_t i, double) { return std::vector<FrameImage>{{frame_image_height, output(clip, i)}}; };
      if (!read_clip_times_and_frames(clip, dur, images, runs))
        return state.SkipWithError("the clip reader did not take the clip on");
    }
  };
  auto floor = [&] { bare_decode(clips); };
  const int rounds = env_count("TOVIMAR_BENCH_ROUNDS", 3);
  Cost f, old_way, two, one;
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r) {
      f = cost_of(floor);
      if (with_runs) {
        fresh();
        old_way = cost_of(ffmpeg_runs);
      }
      fresh();
      two = cost_of(two_steps);
      fresh();
      one = cost_of(one_decode);
      fmt::print("round {}: floor {:.2f}s wall {:.2f}s cpu | ffmpeg runs {:.2f}s wall {:.2f}s cpu ({:.2f}x cpu) | "
                 "cuts then seeks {:.2f}s wall {:.2f}s cpu ({:.2f}x cpu, {:.2f}x wall) | "
                 "one decode {:.2f}s wall {:.2f}s cpu ({:.2f}x cpu, {:.2f}x wall)\n",
                 r + 1, f.wall, f.cpu, old_way.wall, old_way.cpu, old_way.cpu / f.cpu, two.wall, two.cpu,
                 two.cpu / f.cpu, two.wall / f.wall, one.wall, one.cpu, one.cpu / f.cpu, one.wall / f.wall);
      std::fflush(stdout);
    }
  fs::remove_all(out);
  state.counters["floor_s"] = f.wall;
  state.counters["floor_cpu_s"] = f.cpu;
  state.counters["two_steps_cpu_s"] = two.cpu;
  state.counters["one_decode_s"] = one.wall;
  state.counters["one_decode_cpu_s"] = one.cpu;
  state.counters["x_floor_cpu"] = one.cpu / f.cpu;
  state.counters["x_floor"] = one.wall / f.wall;
}

// The stages of one 30-second clip.
void BM_StageProbe(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(probe_media(b.library / "clip0000.mp4"));
}

void BM_StageSceneDetection(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(frame_times(b.library / "clip0000.mp4", "clip", 30.0));
}

void BM_StageFrameExtraction(benchmark::State& state) {
  auto& b = bench();
  const auto times = sample_times("clip", 30.0);
  const fs::path out = b.library.parent_path() / "stage";
  fs::create_directories(out);
  for (auto _ : state)
    for (std::size_t i = 0; i < times.size(); ++i)
      make_thumbnail(b.library / "clip0000.mp4", out / fmt::format("f{}.jpg", i), times[i], frame_image_height);
  state.counters["frames/s"] = benchmark::Counter(double(times.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StagePreprocess(benchmark::State& state) {
  auto& b = bench();
  auto e = ensure_embedder(b.app->state().embedder);
  const fs::path img = b.library.parent_path() / "stage" / "f0.jpg";
  if (!e || !fs::exists(img)) return state.SkipWithError("run the frame extraction stage first");
  for (auto _ : state) benchmark::DoNotOptimize(load_frame_image(**e, img));
}

void BM_StageInference(benchmark::State& state) {
  auto& b = bench();
  auto e = ensure_embedder(b.app->state().embedder);
  if (!e) return state.SkipWithError(e.error().c_str());
  const std::size_t n = std::max(1u, (*e)->image_batch);
  const std::size_t px = 3 * (*e)->config.image_size * (*e)->config.image_size;
  for (auto _ : state)
    benchmark::DoNotOptimize(embed_image(**e, b.app->state().cpu, std::vector<float>(n * px, 0.25f), n));
  state.counters["frames/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StageAppend64(benchmark::State& state) {
  auto& b = bench();
  auto conn = b.app->state().store.connect_blocking();
  if (!conn) return state.SkipWithError(conn.error().c_str());
  (void)conn->store->drop_table("bench_library");
  auto table = conn->store->create_table("bench_library", library_schema(3));
  std::vector<LibraryRow> rows(64, LibraryRow{"k", "/p", "n", "clip", 1, 30.0, "/t", "/r", 1, {1, 0, 0}});
  for (auto _ : state) {
    auto batch = build_library_batch(table->schema().value(), rows, 3);
    if (!batch || !table->append(*batch)) state.SkipWithError("append failed");
  }
}

}  // namespace

BENCHMARK(BM_IndexCold)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IndexFrameImagesPresent)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IndexFullHD)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ClipFramesFullHD)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IndexPhotos)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IndexShortClips)->Arg(10)->Arg(40)->Arg(160)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IndexUnchanged)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkOnly)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageProbe)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageSceneDetection)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageFrameExtraction)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StagePreprocess)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageInference)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageAppend64)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
