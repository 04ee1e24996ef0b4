// What indexing and the analysis passes (on-screen text, faces, speech,
// captions) would cost over "10 hours of 1080p video and 5,000 photos" on this
// machine, composed from per-unit costs measured here on generated media with
// real-sized stand-in models, beside the floor of the same decodes and model
// runs and nothing else; the stage that dominates is named. Per round,
// interleaved:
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
//     reading, beside sets of models each on its own share of the frames;
//   - faces of the frames the indexing wrote (its 720-pixel frame images, which
//     it writes because the face models are present, so both indexing rows
//     include writing them) with real-sized stand-ins of the detector and the
//     recogniser (bench/standin.hpp): the pass as it was before indexing wrote
//     those images (each clip frame re-extracted by a seeked ffmpeg run of its
//     own, then the pass), the pass now, and the two models alone on the same
//     tensors at the pass's thread count. The
//     stand-in detector finds no face, so the recogniser's share (alignment,
//     recogniser, crop, against the recogniser alone) is measured on a set face
//     of every frame and composed at TOVIMAR_BENCH_FACES_PER_FRAME (1) faces a
//     frame. The models' load is counted once for the library;
//   - speech of a generated talk (TOVIMAR_BENCH_SCALE_SPEECH_SECONDS, 60 s):
//     the speech pass's transcription (sound extraction, whisper-cli, reading
//     the transcript) with a whisper "base" stand-in of random weights,
//     against whisper-cli alone on the same WAV, both at the pass's thread
//     count. The stand-in decodes one made-up word a 30-second window, so the
//     decoder steps a real transcript needs (TOVIMAR_BENCH_SPEECH_STEPS, 75 a
//     window, every beam at once) are added to both at the per-step time
//     whisper-cli reports;
//   - captions of the frames the indexing wrote: the captions pass against
//     tovimar-caption alone on the same frames, with the model pair in
//     TOVIMAR_BENCH_VLM_DIR (model.gguf and mmproj.gguf, or model-standin.gguf
//     and mmproj-standin.gguf) or else the tiny pair of the caption tests,
//     which says far less about a real model; TOVIMAR_BENCH_SCALE_CAPTION_FRAMES
//     keeps the pass to that many frames. The helper's model load (one per 64
//     frames in the pass) is measured apart.
// The video's cost scales by seconds of video, the photos' by photos, the
// text, faces and captions passes by frames, speech by seconds of video.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <opencv2/imgcodecs.hpp>

#include "analysis/captions/captions_pass.hpp"
#include "analysis/faces/face_detect.hpp"
#include "analysis/faces/faces_pass.hpp"
#include "analysis/ocr/ocr_engine.hpp"
#include "analysis/ocr/ocr_pass.hpp"
#include "analysis/pass_run.hpp"
#include "analysis/speech/transcribe.hpp"
#include "app/app.hpp"
#include "app/pass_services.hpp"
#include "app/services.hpp"
#include "embedder/embedder.hpp"
#include "index/indexing.hpp"
#include "inference/runtime_library.hpp"
#include "library/model.hpp"
#include "library/settings.hpp"
#include "library/store_access.hpp"
#include "media/picture_file.hpp"
#include "media/probe_cache.hpp"
#include "media/tools.hpp"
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
  // Media of other sizes go, and with them the marks that said they were complete.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.path().filename().string().starts_with("complete-")) fs::remove(e.path());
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

// A talk of TOVIMAR_BENCH_SCALE_SPEECH_SECONDS (one spoken sentence over and
// over) as a small video with sound, and its sound as the WAV whisper-cli reads.
struct Talk {
  fs::path clip, wav;
  int seconds = 0;
};

std::optional<Talk> make_talk(const fs::path& root) {
  Talk t{root / "talk.mp4", root / "talk.wav", env_count("TOVIMAR_BENCH_SCALE_SPEECH_SECONDS", 60)};
  const fs::path done = root / fmt::format("complete-{}", t.seconds);
  if (fs::exists(done)) return t;
  fs::create_directories(root);
  const fs::path voice = root / "voice.wav";
  auto spoken = run_process(ProcessCommand{"espeak-ng", {"-w", voice.string(), "The quick brown fox jumps over the lazy dog. Again and again."}});
  if (!spoken || !spoken->success()) return std::nullopt;
  if (!ffmpeg({"-stream_loop", "-1", "-i", voice.string(), "-f", "lavfi", "-i", "color=c=blue:s=64x48:r=10", "-t",
               std::to_string(t.seconds), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", t.clip.string()}) ||
      !ffmpeg({"-i", t.clip.string(), "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", t.wav.string()}))
    return std::nullopt;
  std::ofstream(done) << "1";
  return t;
}

// whisper-cli's decoder steps of all beams at once, from the timings it prints
// ("batchd time = X ms / N runs").
struct DecoderSteps {
  double seconds_each = 0;
  int runs = 0;
};

DecoderSteps decoder_steps(const std::string& log) {
  const auto at = log.find("batchd time =");
  if (at == std::string::npos) return {};
  double ms = 0;
  int runs = 0;
  if (std::sscanf(log.c_str() + at, "batchd time = %lf ms / %d runs", &ms, &runs) != 2 || runs <= 0) return {};
  return {ms / 1e3 / runs, runs};
}

// Every frame of the library table.
std::vector<FrameRow> library_rows(App& app) {
  std::vector<FrameRow> rows;
  auto conn = app.state().store.connect_blocking();
  if (!conn) return rows;
  auto table = conn->store->open_table("library");
  if (!table) return rows;
  auto batches = table->read_all({"path", "kind", "t", "thumb"});
  if (!batches) return rows;
  for (const auto& b : *batches) {
    const TextColumn* path = string_column(b, "path");
    const TextColumn* kind = string_column(b, "kind");
    const TextColumn* thumb = string_column(b, "thumb");
    const F64Column* t = f64_column(b, "t");
    if (!path || !kind || !thumb || !t) continue;
    for (std::size_t r = 0; r < b.num_rows(); ++r)
      rows.push_back(FrameRow{path->values[r], "", kind->values[r], "", 0, t->is_null(r) ? 0.0 : t->values[r],
                              thumb->values[r]});
  }
  return rows;
}

// One run of an analysis pass on the application's executor.
template <class Run>
Status run_pass(App& app, const Run& run) {
  PassServices services = pass_services(app);
  return boost::asio::co_spawn(app.executor(), run(services), boost::asio::use_future).get();
}

std::vector<std::string> detector_outputs() {
  std::vector<std::string> names;
  for (int s : {8, 16, 32})
    for (auto k : {"cls", "obj", "bbox", "kps"}) names.push_back(fmt::format("{}_{}", k, s));
  return names;
}

// The landmarks and box of a 200-pixel face in the middle of an image.
std::pair<std::array<float, 10>, Box> set_face(const RgbImage& image) {
  constexpr float side = 200;
  const float x0 = image.width / 2.0f - side / 2, y0 = image.height / 2.0f - side / 2;
  std::array<float, 10> landmarks{};
  for (std::size_t j = 0; j < face_template.size(); ++j) {
    landmarks[2 * j] = x0 + face_template[j][0] * side / aligned_side;
    landmarks[2 * j + 1] = y0 + face_template[j][1] * side / aligned_side;
  }
  return {landmarks, Box{x0, y0, side, side}};
}

struct Stage {
  std::string name;
  bench::Cost before, after, floor;
  bool has_before = true;  // a stage without one counts its after in the total before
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
  // The face stand-ins where the faces pass finds them: with them present,
  // indexing also writes the pass's 720-pixel frame images.
  const fs::path face_standins = fs::temp_directory_path() / "tovimar-bench-face-standins";
  if (!bench::write_face_standins(face_standins)) return state.SkipWithError("python3-onnx could not write the face stand-ins");
  const fs::path face_models = *data_dir() / "models" / faces_model_id;
  fs::create_directories(face_models);
  for (auto file : {detector_file, recogniser_file}) fs::create_symlink(face_standins / file, face_models / file);
  // The whisper stand-in and the talk it hears.
  const fs::path whisper_model = fs::temp_directory_path() / "tovimar-bench-whisper-base" / "ggml-base.bin";
  if (!bench::write_whisper_base(whisper_model)) return state.SkipWithError("python3 could not write the whisper stand-in");
  auto talk = make_talk(cache / "talk");
  if (!talk) return state.SkipWithError("espeak-ng or ffmpeg could not make the talk");
  // The caption model pair where the captions pass finds it, and the helper on PATH.
  fs::path vlm_model, vlm_projector;
  const char* vlm_dir = std::getenv("TOVIMAR_BENCH_VLM_DIR");
  if (vlm_dir) {
    // model.gguf and mmproj.gguf, or the caption tests' stand-in pair under its own names.
    const bool standin = !fs::exists(fs::path(vlm_dir) / "model.gguf") && fs::exists(fs::path(vlm_dir) / "model-standin.gguf");
    vlm_model = fs::path(vlm_dir) / (standin ? "model-standin.gguf" : "model.gguf");
    vlm_projector = fs::path(vlm_dir) / (standin ? "mmproj-standin.gguf" : "mmproj.gguf");
    if (!fs::exists(vlm_model) || !fs::exists(vlm_projector)) return state.SkipWithError("TOVIMAR_BENCH_VLM_DIR lacks the model pair");
  } else {
    vlm_model = cache / "vlm/model-word.gguf";
    vlm_projector = cache / "vlm/mmproj.gguf";
    if (!fs::exists(vlm_model) || !fs::exists(vlm_projector)) {
      auto made = run_process(ProcessCommand{"/usr/bin/python3", {TOVIMAR_SOURCE_DIR "/tests/captioner/make_tiny_vlm.py",
                                                                   TOVIMAR_LLAMA_ROOT "/source/gguf-py", (cache / "vlm").string()}});
      if (!made || !made->success()) return state.SkipWithError("the tiny caption models could not be made");
    }
  }
  const fs::path caption_models = *data_dir() / "models" / caption_model_id;
  fs::create_directories(caption_models);
  fs::create_symlink(fs::absolute(vlm_model), caption_models / "model.gguf");
  fs::create_symlink(fs::absolute(vlm_projector), caption_models / "mmproj.gguf");
  const CaptionModelFiles caption_files{caption_models / "model.gguf", caption_models / "mmproj.gguf"};
  const fs::path tools = root / "tools";
  fs::create_directories(tools);
  fs::create_symlink(fs::path(TOVIMAR_BUILD_DIR) / "tovimar-caption", tools / "tovimar-caption");
  const char* path_now = std::getenv("PATH");
  ::setenv("PATH", (tools.string() + ":" + (path_now ? path_now : "/usr/bin:/bin")).c_str(), 1);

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
  // The face models at the pass's settings, for the recogniser's share and the floor.
  const int face_threads = face_session_threads(app.state().cpu.cores());
  auto load_faces = [&] { return load_face_sessions(face_models / detector_file, face_models / recogniser_file, face_threads); };
  auto face_sessions = load_faces();
  if (!face_sessions) return state.SkipWithError(face_sessions.error().c_str());
  const std::vector<std::string> detector_names = detector_outputs();
  const char* faces_env = std::getenv("TOVIMAR_BENCH_FACES_PER_FRAME");
  const int faces_per_frame = faces_env ? std::max(0, std::atoi(faces_env)) : 1;
  const int speech_steps = env_count("TOVIMAR_BENCH_SPEECH_STEPS", 75);
  const unsigned helper_threads = helper_thread_count();
  TranscribeSetup speech_setup = transcribe_setup(whisper_model);
  speech_setup.whisper = ProcessCommand{fs::path(TOVIMAR_BUILD_DIR "/whisper-cli").string()};
  speech_setup.cache_dir = root / "asr";
  fmt::print("faces: stand-in detector (YuNet-sized, finds no face) and ResNet-class recogniser at {} threads, "
             "composed at {} face(s) a frame | speech: whisper-base stand-in at {} threads, {} decoder steps a "
             "30-second window added at the measured per-step time | captions: {} at {} threads{}\n",
             face_threads, faces_per_frame, helper_threads, speech_steps,
             vlm_dir ? fmt::format("the model pair in {}", vlm_dir) : std::string("the tiny model pair of the caption tests"),
             helper_threads, vlm_dir ? "" : " (far below what a real caption model costs)");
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
      const fs::path frames_dir = *cache_dir() / "frames";
      std::vector<fs::path> pass_images;  // the faces pass's 720-pixel frame images
      for (const auto& e : fs::directory_iterator(frames_dir)) {
        if (e.path().string().ends_with(pass_frame_image(fs::path("x.jpg")).string().substr(1))) {
          pass_images.push_back(e.path());
          continue;
        }
        frames.push_back(PendingFrame{"/m", "m", "/m", e.path().string(), 1, 0});
      }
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

      // Faces of the frames the indexing wrote. Its 720-pixel images are kept
      // aside, as the pass takes each away once it has read it.
      const std::vector<FrameRow> rows = library_rows(app);
      const fs::path kept = root / "pass-images", work = *cache_dir() / "faces_tmp";
      fs::remove_all(kept);
      fs::create_directories(kept);
      for (const auto& p : pass_images) fs::rename(p, kept / p.filename());
      auto forget_faces = [&] {
        auto conn = app.state().store.connect_blocking();
        if (conn && conn->store->has_table("faces").value_or(false)) (void)conn->store->drop_table("faces");
        fs::remove(*data_dir() / "people.json");
        fs::remove_all(*cache_dir() / "faces");
        fs::remove_all(work);
      };
      Stage faces{"faces"};
      bench::Cost extract_before, faces_load, share, share_floor;
      forget_faces();
      fs::create_directories(work);
      extract_before = bench::cost_of([&] {
        for (const auto& f : rows)
          if (f.kind == "clip") ok &= make_thumbnail(f.path, frame_image_path(work, f), f.t, face_frame_height);
      });
      faces.before = bench::cost_of([&] { ok &= static_cast<bool>(run_pass(app, faces_pass_run)); });
      forget_faces();
      for (const auto& p : pass_images) fs::copy_file(kept / p.filename(), p);
      faces.after = bench::cost_of([&] { ok &= static_cast<bool>(run_pass(app, faces_pass_run)); });
      faces_load = bench::cost_of([&] { ok &= static_cast<bool>(load_faces()); });
      std::vector<RgbImage> images;
      std::vector<std::vector<float>> detector_tensors, aligned_planes;
      for (const auto& p : pass_images)
        if (auto image = decode_rgb_image(kept / p.filename())) {
          detector_tensors.push_back(detector_tensor(*image, detector_scale(image->width, image->height)));
          const auto aligned = align_face(*image, set_face(*image).first);
          constexpr std::size_t plane = static_cast<std::size_t>(aligned_side) * aligned_side;
          std::vector<float> planes(plane * 3);
          for (std::size_t i = 0; i < plane; ++i)
            for (std::size_t c = 0; c < 3; ++c) planes[c * plane + i] = aligned[i * 3 + c];
          aligned_planes.push_back(std::move(planes));
          images.push_back(std::move(*image));
        }
      faces.floor = bench::cost_of([&] {
        for (const auto& t : detector_tensors)
          ok &= static_cast<bool>((*face_sessions)->detector.run({{"input", Tensor::from<float>({1, 3, detector_side, detector_side}, t)}},
                                                               detector_names));
      });
      const fs::path crops = root / "crops";
      fs::create_directories(crops);
      share = bench::cost_of([&] {
        for (std::size_t i = 0; i < images.size(); ++i) {
          const auto [landmarks, box] = set_face(images[i]);
          ok &= embed_face((*face_sessions)->recogniser, align_face(images[i], landmarks)).has_value();
          save_face_crop(images[i], box, crops / fmt::format("{}.jpg", i));
        }
      });
      share_floor = bench::cost_of([&] {
        for (const auto& planes : aligned_planes)
          ok &= static_cast<bool>((*face_sessions)->recogniser.run(
              {{"data", Tensor::from<float>({1, 3, aligned_side, aligned_side}, planes)}}, {"fc1"}));
      });
      images.clear();
      detector_tensors.clear();
      ok &= rows.size() == aligned_planes.size() && !rows.empty();

      // Speech of the talk: the pass's transcription against whisper-cli alone.
      Stage speech{"speech"};
      speech.has_before = false;
      DecoderSteps steps;
      speech.after = bench::cost_of([&] {
        auto segments = transcribe_file(speech_setup, talk->clip, helper_threads);
        ok &= segments && !segments->empty();
      });
      speech.floor = bench::cost_of([&] {
        auto out = run_process(ProcessCommand{speech_setup.whisper.program,
                                              whisper_arguments(whisper_model, talk->wav, root / "bare", helper_threads)});
        ok &= out && out->success();
        if (out) steps = decoder_steps(out->stderr_text);
      });
      ok &= steps.runs > 0;
      const double windows = std::ceil(talk->seconds / 30.0);
      const double missing_steps = std::max(0.0, speech_steps * windows - steps.runs);
      const bench::Cost decoding{missing_steps * steps.seconds_each,
                                 missing_steps * steps.seconds_each * speech.floor.cpu / std::max(1e-9, speech.floor.wall)};
      speech.after += decoding;
      speech.floor += decoding;

      // Captions of the frames: the pass against the helper alone on the same frames.
      Stage captions{"captions"};
      captions.has_before = false;
      // A real model pair is slow: TOVIMAR_BENCH_SCALE_CAPTION_FRAMES keeps
      // the library to that many frames for this pass (none is read after it).
      const std::size_t caption_frames = std::min<std::size_t>(rows.size(), env_count("TOVIMAR_BENCH_SCALE_CAPTION_FRAMES", 1'000'000));
      std::string caption_input;
      for (std::size_t i = 0; i < caption_frames; ++i) caption_input += rows[i].thumb + "\n";
      {
        auto conn = app.state().store.connect_blocking();
        if (conn && conn->store->has_table("captions").value_or(false)) (void)conn->store->drop_table("captions");
        if (auto library = conn ? conn->store->open_table("library") : Result<Table>(fail("no store"));
            library && caption_frames < rows.size()) {
          std::vector<std::string> beyond;
          for (std::size_t i = caption_frames; i < rows.size(); ++i) beyond.push_back(rows[i].thumb);
          delete_keys_in_chunks(*library, "thumb", beyond);
        }
      }
      captions.after = bench::cost_of([&] {
        ok &= static_cast<bool>(run_pass(app, [](PassServices& s) { return captions_pass_run(s); }));
      });
      captions.floor = bench::cost_of([&] {
        auto out = run_process(caption_command(caption_files, helper_threads), ProcessOptions{.stdin_data = caption_input});
        ok &= out && out->success();
      });
      const bench::Cost caption_load = bench::cost_of([&] {
        auto out = run_process(caption_command(caption_files, helper_threads), ProcessOptions{.stdin_data = std::string()});
        ok &= out && out->success();
      });
      {
        auto conn = app.state().store.connect_blocking();
        auto table = conn ? conn->store->open_table("captions") : Result<Table>(fail("no store"));
        auto written = table ? table->count() : Result<std::uint64_t>(fail("no captions"));
        ok &= written && *written == caption_frames;
      }

      // Scaled to the library.
      const double v = video_secs / media->seconds, p = photos / media->photo_count;
      const double frames_in_library = video_frames * v + photo_frames * p;
      auto scale = [](bench::Cost c, double k) { return bench::Cost{c.wall * k, c.cpu * k}; };
      const double per_text_frame = frames_in_library / std::max<std::size_t>(1, frames.size());
      // Faces: the pass less its model load, per frame of the bench's library,
      // with the recogniser's share of faces_per_frame faces; the load once.
      const double n_faces = std::max<double>(1, rows.size());
      auto less = [](bench::Cost a, const bench::Cost& b) { return bench::Cost{a.wall - b.wall, a.cpu - b.cpu}; };
      const bench::Cost face_share = scale(share, faces_per_frame / n_faces);
      auto per_face_frame = [&](bench::Cost pass) {
        bench::Cost c = scale(less(pass, faces_load), frames_in_library / n_faces);
        c += scale(face_share, frames_in_library);
        c += faces_load;
        return c;
      };
      bench::Cost faces_before = per_face_frame(faces.before);
      faces_before += scale(extract_before, v);
      bench::Cost faces_floor = scale(faces.floor, frames_in_library / n_faces);
      faces_floor += scale(share_floor, faces_per_frame * frames_in_library / n_faces);
      // Captions: the helper's load once per 64 frames in the pass, once for the whole library alone.
      const double per_helper = 64;
      const double n_captions = std::max<double>(1, caption_frames);
      bench::Cost captions_after = scale(less(captions.after, caption_load), frames_in_library / n_captions);
      captions_after += scale(caption_load, std::ceil(frames_in_library / per_helper));
      bench::Cost captions_floor = scale(less(captions.floor, caption_load), frames_in_library / n_captions);
      captions_floor += caption_load;
      const double per_talk = video_secs / talk->seconds;
      std::vector<Stage> scaled{
          {video.name, scale(video.before, v), scale(video.after, v), scale(video.floor, v)},
          {photo.name, scale(photo.before, p), scale(photo.after, p), scale(photo.floor, p)},
          {text.name, scale(text.before, per_text_frame), scale(text.after, per_text_frame),
           scale(text.floor, per_text_frame)},
          {faces.name, faces_before, per_face_frame(faces.after), faces_floor},
          {speech.name, {}, scale(speech.after, per_talk), scale(speech.floor, per_talk), false},
          {captions.name, {}, captions_after, captions_floor, false},
      };
      fmt::print("round {} ({} cores; {} frames per {} s of video, {} per {} photos; {:.0f} frames in the library; "
                 "{} s of talk, whisper-cli made {} decoder steps of {:.0f} ms; {} frames for faces, {} for captions, "
                 "the caption helper's load {:.2f} s, the pass {:.3f} s a frame against the helper alone {:.3f} s):\n",
                 r + 1, cores, video_frames, media->seconds, photo_frames, media->photo_count, frames_in_library,
                 talk->seconds, steps.runs, 1e3 * steps.seconds_each, rows.size(), caption_frames, caption_load.wall,
                 captions.after.wall / n_captions, captions.floor.wall / n_captions);
      bench::Cost total_before, total_after, total_floor;
      const Stage* dominant = &scaled[0];
      for (const auto& s : scaled) {
        const std::string before = s.has_before ? fmt::format("before {:7.1f} min wall {:7.1f} CPU-min", s.before.wall / 60,
                                                              s.before.cpu / 60)
                                                : fmt::format("{:<38}", "before (none)");
        fmt::print("  {:<16} {} | after {:7.1f} min wall {:7.1f} CPU-min | "
                   "floor {:7.1f} min wall {:7.1f} CPU-min | after/floor {:.2f} wall {:.2f} CPU\n",
                   s.name, before, s.after.wall / 60, s.after.cpu / 60, s.floor.wall / 60, s.floor.cpu / 60,
                   s.after.wall / s.floor.wall, s.after.cpu / s.floor.cpu);
        total_before += s.has_before ? s.before : s.after;
        total_after += s.after;
        total_floor += s.floor;
        if (s.after.wall > dominant->after.wall) dominant = &s;
      }
      fmt::print("  {:<16} before {:7.1f} min wall {:7.1f} CPU-min | after {:7.1f} min wall {:7.1f} CPU-min | "
                 "floor {:7.1f} min wall {:7.1f} CPU-min; the tower alone on every frame {:.1f} min; "
                 "dominant stage after: {} (the total before counts the after of stages without a before)\n",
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
