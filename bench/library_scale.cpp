// What indexing and the on-screen-text pass would cost over "10 hours of 1080p
// video and 5,000 photos" on this machine, composed from per-unit costs measured
// here on generated media with real-sized stand-in models, beside the floor of
// the same decodes and model runs and nothing else; the stage that dominates is
// named. Per round, interleaved:
//   - indexing one 1080p clip (TOVIMAR_BENCH_SCALE_SECONDS, 60 s, three parts
//     from different sources, keyframes every 250 frames) and, apart,
//     TOVIMAR_BENCH_SCALE_PHOTOS (8) 12-megapixel JPEG photos, with the
//     ViT-B/16 stand-in image tower (bench/standin.hpp): once with the tower as
//     it was loaded before (one session of 4 threads, one frame per run) and
//     once as the program loads it now;
//   - their floor: a bare decode of the clip (ffmpeg to null), the photos read
//     by the picture decoder, and the tower alone on as many frames as the
//     indexing embedded, at its best here (two sessions side by side);
//   - on-screen text of the frames the indexing wrote, with the real text
//     models: one set of models with the old settings against the pass's
//     reading, beside sets of models each on its own share of the frames.
// The video's cost scales by seconds of video, the photos' by photos, the
// text pass by frames. Faces, speech and captions have no real-sized stand-in
// here and are left out of the figure.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "analysis/ocr/ocr_engine.hpp"
#include "analysis/ocr/ocr_pass.hpp"
#include "app/app.hpp"
#include "app/services.hpp"
#include "embedder/embedder.hpp"
#include "index/indexing.hpp"
#include "inference/runtime_library.hpp"
#include "library/model.hpp"
#include "library/settings.hpp"
#include "library/store_access.hpp"
#include "media/probe_cache.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "standin.hpp"
#include "util/cpu_budget.hpp"
#include "util/process.hpp"

namespace {

using namespace tovimar;
namespace fs = std::filesystem;

using bench::env_count;

bool ffmpeg(std::vector<std::string> args) {
  ProcessCommand cmd{"ffmpeg", {"-nostdin", "-v", "error", "-y"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = run_process(cmd);
  return out && out->success();
}

struct Media {
  fs::path video, photos;
  int seconds = 0, photo_count = 0;
};

std::optional<Media> make_media(const fs::path& root) {
  Media m{root / "video", root / "photos", env_count("TOVIMAR_BENCH_SCALE_SECONDS", 60),
          env_count("TOVIMAR_BENCH_SCALE_PHOTOS", 8)};
  const fs::path done = root / fmt::format("complete-{}-{}", m.seconds, m.photo_count);
  if (fs::exists(done)) return m;
  fs::remove_all(m.video);
  fs::remove_all(m.photos);
  fs::create_directories(m.video);
  fs::create_directories(m.photos);
  std::vector<std::string> args;
  const std::vector<std::string> sources = {"testsrc2", "smptehdbars", "testsrc"};
  for (int i = 0; i < 3; ++i)
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("{}=s=1920x1080:r=30:d={:.3f}", sources[i], m.seconds / 3.0)});
  args.insert(args.end(), {"-filter_complex", "[0][1][2]concat=n=3:v=1:a=0", "-c:v", "libx264", "-preset", "veryfast",
                           "-g", "250", "-pix_fmt", "yuv420p", (m.video / "clip.mp4").string()});
  if (!ffmpeg(args)) return std::nullopt;
  for (int i = 0; i < m.photo_count; ++i)
    if (!ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s=4032x3024:r=1:d=1,hue=h={}", i * 17), "-frames:v", "1",
                 "-q:v", "2", (m.photos / fmt::format("photo{:02}.jpg", i)).string()}))
      return std::nullopt;
  std::ofstream(done) << "1";
  return m;
}

struct Stage {
  std::string name;
  bench::Cost before, after, floor;
};

void BM_LibraryScale(benchmark::State& state) {
  const fs::path cache = fs::temp_directory_path() / "tovimar-bench-library-scale";
  const fs::path vit = fs::temp_directory_path() / "tovimar-bench-vit-b16";
  if (!bench::write_vit_b16(vit)) return state.SkipWithError("python3-onnx could not write the stand-in");
  auto media = make_media(cache);
  if (!media) return state.SkipWithError("ffmpeg could not make the media");

  std::string templ = (fs::temp_directory_path() / "tovimar-bench-scale-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return state.SkipWithError("no temporary folder");
  const fs::path root(templ);
  bench::use_home_under(root);
  const fs::path model = *data_dir() / "models" / "siglip-b16";
  fs::create_directories(model);
  fs::create_symlink(vit / "vision.onnx", model / "vision.onnx");
  if (!bench::write_wide_text_tower(model / "text.onnx"))
    return state.SkipWithError("python3-onnx could not write the text tower");
  fs::copy_file(fs::path(TOVIMAR_SOURCE_DIR) / "tests/embedder/data/bpe_clip.json", model / "tokenizer.json");
  std::ofstream(model / "config.json")
      << R"({"image_size": 224, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 6,
            "pad_token_id": 0, "embed_dim": 768, "normalize_embeddings": true})";
  // The text models, adapted as the pass loads them.
  const fs::path ocr_dir = root / "ocr";
  auto adapted = run_process(ProcessCommand{"/usr/bin/python3", {TOVIMAR_SOURCE_DIR "/tests/analysis/ocr/adapt_ocr_models.py",
                                                                 TOVIMAR_OCR_MODELS_DIR, ocr_dir.string()}});
  if (!adapted || !adapted->success()) return state.SkipWithError("the text models could not be adapted");

  HeadlessShell shell;
  App app(shell);
  locate_onnx_runtime();
  IndexServices services = index_services(app);
  services.start_passes = nullptr;
  auto now = ensure_embedder(app.state().embedder);
  if (!now) return state.SkipWithError(now.error().c_str());
  std::shared_ptr<Embedder> after_embedder = *now;
  // The tower as it was loaded before: one session of 4 threads, one frame per run.
  auto config = parse_embed_config(R"({"image_size": 224, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5],
      "max_text_len": 6, "pad_token_id": 0, "embed_dim": 768, "normalize_embeddings": true})");
  auto tokenizer = load_tokenizer(model / "tokenizer.json");
  auto old_vision = open_session_file(model / "vision.onnx", 4);
  auto old_text = open_session_file(model / "text.onnx", 4);
  if (!config || !tokenizer || !old_vision || !old_text) return state.SkipWithError("the old tower did not load");
  auto before_embedder = std::make_shared<Embedder>(*config, std::move(*tokenizer), std::move(*old_vision), std::move(*old_text));

  const unsigned cores = usable_cores();
  auto half_a = open_session_file(model / "vision.onnx", static_cast<int>(std::max(1u, cores / 2)));
  auto half_b = open_session_file(model / "vision.onnx", static_cast<int>(std::max(1u, cores / 2)));
  if (!half_a || !half_b) return state.SkipWithError("the tower did not load");

  auto use = [&](const std::shared_ptr<Embedder>& e) {
    std::lock_guard l(app.state().embedder.mutex);
    app.state().embedder.embedder = e;
    app.state().embedder.model_id = load_settings().model_id;
  };
  std::unique_ptr<ProbeCache> probes;
  auto fresh = [&] {
    auto conn = app.state().store.connect_blocking();
    if (conn && conn->store->has_table("library").value_or(false)) (void)conn->store->drop_table("library");
    probes = std::make_unique<ProbeCache>();
    services.probes = probes.get();
    if (auto p = probe_cache_path()) fs::remove(*p);
    fs::remove_all(*cache_dir() / "frames");
  };
  std::size_t video_frames = 0, photo_frames = 0;
  bool ok = true;
  // Rows of the whole table after indexing `folder`.
  auto index = [&](const fs::path& folder) -> std::size_t {
    auto r = run_index_pipeline_blocking(services, folder.string());
    ok &= static_cast<bool>(r);
    return r ? r->frames : 0;
  };
  auto index_both = [&](bench::Cost& video, bench::Cost& photos) {
    fresh();
    std::size_t rows = 0;
    video = bench::cost_of([&] { video_frames = index(media->video); });
    photos = bench::cost_of([&] { rows = index(media->photos); });
    photo_frames = rows - std::min(rows, video_frames);
  };
  std::vector<float> pixels(8 * 3 * 224 * 224, 0.25f);
  auto tower_alone = [&](std::size_t frames) {
    for (std::size_t at = 0; at < frames; at += 8) {
      const std::size_t n = std::min<std::size_t>(8, frames - at), a = (n + 1) / 2;
      auto run = [&](OnnxSession& s, std::size_t k) {
        if (k == 0) return;
        std::vector<std::pair<std::string, Tensor>> in;
        in.emplace_back("pixel_values", Tensor::from<float>({static_cast<std::int64_t>(k), 3, 224, 224},
                                                            std::span<const float>(pixels).first(k * 3 * 224 * 224)));
        ok &= static_cast<bool>(s.run(in, {"image_embeds"}));
      };
      std::jthread other([&] { run(*half_b, n - a); });
      run(*half_a, a);
    }
  };
  std::vector<fs::path> photo_files;
  for (const auto& e : fs::directory_iterator(media->photos)) photo_files.push_back(e.path());

  // The text pass's models: before, the pass's readers, and the floor's sets.
  SessionSettings old_ocr{2, false, false, false};
  auto old_rec = open_session_file(ocr_dir / "rec.onnx", old_ocr);
  auto old_det = open_session_file(ocr_dir / "det.onnx", old_ocr);
  if (!old_rec || !old_det) return state.SkipWithError("the text models did not load");
  auto charset = old_rec->custom_metadata("character");
  if (!charset || !*charset) return state.SkipWithError("no charset");
  OcrModels ocr_before{std::move(*old_det), std::move(*old_rec), character_list(**charset)};
  const std::size_t sets = std::max(1u, cores / ocr_session_threads);
  OcrReaders readers, floor_readers;
  for (std::size_t i = 0; i < sets; ++i) {
    auto a = load_ocr_models(ocr_dir / "det.onnx", ocr_dir / "rec.onnx");
    auto b = load_ocr_models(ocr_dir / "det.onnx", ocr_dir / "rec.onnx");
    if (!a || !b) return state.SkipWithError("the text models did not load");
    readers.push_back(std::make_unique<OcrModels>(std::move(*a)));
    floor_readers.push_back(std::make_unique<OcrModels>(std::move(*b)));
  }

  const int rounds = env_count("TOVIMAR_BENCH_ROUNDS", 1);
  const double video_secs = 10 * 3600, photos = 5000;
  std::vector<Stage> last;
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r) {
      Stage video{"index video"}, photo{"index photos"}, tower{"(image tower inside indexing)"}, text{"on-screen text"};
      use(before_embedder);
      index_both(video.before, photo.before);
      use(after_embedder);
      index_both(video.after, photo.after);
      video.floor = bench::cost_of([&] { ok &= ffmpeg({"-i", (media->video / "clip.mp4").string(), "-f", "null", "-"}); });
      video.floor += bench::cost_of([&] { tower_alone(video_frames); });
      photo.floor = bench::cost_of([&] {
        for (const auto& p : photo_files) ok &= !cv::imread(p.string(), cv::IMREAD_COLOR).empty();
      });
      photo.floor += bench::cost_of([&] { tower_alone(photo_frames); });
      tower.floor = bench::cost_of([&] { tower_alone(video_frames + photo_frames); });

      // Text of the frames the indexing just wrote.
      std::vector<PendingFrame> frames;
      for (const auto& e : fs::directory_iterator(*cache_dir() / "frames"))
        frames.push_back(PendingFrame{"/m", "m", "/m", e.path().string(), 1, 0});
      std::vector<std::string> texts_before, texts_after;
      text.before = bench::cost_of([&] {
        for (const auto& f : frames) {
          auto image = decode_rgb_image(f.thumb);
          auto lines = image ? ocr_engine(ocr_before, *image) : Result<std::vector<std::string>>(fail("no image"));
          texts_before.push_back(lines ? join_frame_lines(*lines) : "");
        }
      });
      text.after = bench::cost_of([&] {
        for (std::size_t at = 0; at < frames.size(); at += ocr_frames_per_chunk) {
          std::vector<PendingFrame> chunk(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                          frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), at + ocr_frames_per_chunk)));
          for (auto& row : read_frame_texts(readers, chunk)) texts_after.push_back(row.text);
        }
      });
      text.floor = bench::cost_of([&] {
        std::vector<std::jthread> threads;
        for (std::size_t s = 0; s < sets; ++s)
          threads.emplace_back([&, s] {
            for (std::size_t i = s; i < frames.size(); i += sets)
              if (auto image = decode_rgb_image(frames[i].thumb)) (void)ocr_engine(*floor_readers[s], *image);
          });
      });
      ok &= texts_before == texts_after;

      // Scaled to the library.
      const double v = video_secs / media->seconds, p = photos / media->photo_count;
      const double frames_in_library = video_frames * v + photo_frames * p;
      auto scale = [](bench::Cost c, double k) { return bench::Cost{c.wall * k, c.cpu * k}; };
      const double per_text_frame = frames_in_library / std::max<std::size_t>(1, frames.size());
      std::vector<Stage> scaled{
          {video.name, scale(video.before, v), scale(video.after, v), scale(video.floor, v)},
          {photo.name, scale(photo.before, p), scale(photo.after, p), scale(photo.floor, p)},
          {text.name, scale(text.before, per_text_frame), scale(text.after, per_text_frame),
           scale(text.floor, per_text_frame)},
      };
      fmt::print("round {} ({} cores; {} frames per {} s of video, {} per {} photos; {:.0f} frames in the library):\n",
                 r + 1, cores, video_frames, media->seconds, photo_frames, media->photo_count, frames_in_library);
      bench::Cost total_before, total_after, total_floor;
      const Stage* dominant = &scaled[0];
      for (const auto& s : scaled) {
        fmt::print("  {:<16} before {:7.1f} min wall {:7.1f} CPU-min | after {:7.1f} min wall {:7.1f} CPU-min | "
                   "floor {:7.1f} min wall {:7.1f} CPU-min | after/floor {:.2f} wall {:.2f} CPU\n",
                   s.name, s.before.wall / 60, s.before.cpu / 60, s.after.wall / 60, s.after.cpu / 60,
                   s.floor.wall / 60, s.floor.cpu / 60, s.after.wall / s.floor.wall, s.after.cpu / s.floor.cpu);
        total_before += s.before;
        total_after += s.after;
        total_floor += s.floor;
        if (s.after.wall > dominant->after.wall) dominant = &s;
      }
      fmt::print("  {:<16} before {:7.1f} min wall {:7.1f} CPU-min | after {:7.1f} min wall {:7.1f} CPU-min | "
                 "floor {:7.1f} min wall {:7.1f} CPU-min; the tower alone on every frame {:.1f} min; "
                 "dominant stage after: {}\n",
                 "all", total_before.wall / 60, total_before.cpu / 60, total_after.wall / 60, total_after.cpu / 60,
                 total_floor.wall / 60, total_floor.cpu / 60,
                 tower.floor.wall * frames_in_library / std::max<std::size_t>(1, video_frames + photo_frames) / 60,
                 dominant->name);
      state.counters["before_min"] = total_before.wall / 60;
      state.counters["after_min"] = total_after.wall / 60;
      state.counters["floor_min"] = total_floor.wall / 60;
      state.counters["after_cpu_min"] = total_after.cpu / 60;
      state.counters["floor_cpu_min"] = total_floor.cpu / 60;
    }
  fs::remove_all(root);
  if (!ok) state.SkipWithError("a step failed or the text pass read other text");
}
BENCHMARK(BM_LibraryScale)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
