/*
 * Produces a narration WAV for a request, or reuses the one already in the cache folder.
 * Narrator::generate chooses a model set, gets its engine, prepares the text and derives a file
 * name from everything that shapes the sound. If no readable file has that name, it converts the
 * reference voice with ffmpeg, runs the synthesis and writes the result under it. The loaded
 * engine is the main state kept between requests, guarded by slot_mutex_.
 */
#include "voice/narration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "embedder/unicode_text.hpp"
#include "media/tools.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"
#include "util/start_failure.hpp"
#include "voice/voices.hpp"
#include "voice/wav.hpp"

namespace tovimar {

namespace {

// 64-bit FNV-1a: the byte is mixed in before the multiplication. Changing it would rename every
// cached narration and so orphan the files already made.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Failure is reported through `error`, so callers must check it before using the returned path.
fs::path tts_cache_folder(const std::optional<fs::path>& cache_dir, Status& error) {
  if (!cache_dir) {
    error = fail("Could not determine the cache folder");
    return {};
  }
  fs::path folder = *cache_dir / "tts-cache";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) error = fail(ec.message());
  return folder;
}

}  // namespace

Result<TtsModelChoice> choose_tts_model(const std::optional<fs::path>& multilingual_lm,
                                        const std::optional<fs::path>& turbo_lm) {
  std::error_code ec;
  // The multilingual set counts as usable only with its character table beside the model; without
  // the table the choice falls to turbo, if that is present.
  if (multilingual_lm && fs::exists(multilingual_lm->parent_path() / "Cangjie5_TC.json", ec))
    return TtsModelChoice{multilingual_lm->parent_path(), true};
  if (turbo_lm) {
    if (!turbo_lm->has_parent_path()) return fail("cannot locate turbo model dir");
    return TtsModelChoice{turbo_lm->parent_path(), false};
  }
  return fail("Voice model not downloaded. Open Settings and download a Chatterbox voice model first.");
}

std::string tts_output_name(std::string_view text, std::string_view voice_id, std::string_view language,
                            std::string_view engine_tag, std::string_view sample_identity) {
  std::string bytes;
  for (auto part : {text, voice_id, language}) {
    bytes += part;
    // The zero byte marks where a part ends; without it "ab" + "c" and "a" + "bc" would hash
    // alike.
    bytes.push_back('\0');
  }
  bytes += engine_tag;
  if (!sample_identity.empty()) {
    bytes.push_back('\0');
    bytes += sample_identity;
  }
  return fmt::format("{:016x}", fnv1a(bytes));
}

// Size and modification time stand for the content, so the sample need not be read: 1000 bytes
// changed at 5 s and 7 ns give "1000:5.000000007". A file that cannot be examined gives an empty
// text.
std::string sample_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}.{:09}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Result<std::shared_ptr<TtsEngine>> Narrator::engine_for(const TtsModelChoice& choice) {
  // Held during loading too, so simultaneous requests for one set load it once and the later ones
  // find it in the slot.
  std::lock_guard lock(slot_mutex_);
  if (engine_ && engine_->model_dir.lexically_normal() == choice.dir.lexically_normal()) return engine_;
  // A failed load returns before the assignment and keeps the previous engine. A successful one
  // replaces it, while syntheses still running hold the old engine through their own shared_ptr.
  engine_ = TRY(load_tts_engine(choice.dir, choice.multilingual));
  return engine_;
}

Result<fs::path> Narrator::reference_voice_path(std::string_view voice_id, const NarrationPlaces& places) {
  // A missing clone is an error and does not fall back to a preset, so the user never hears
  // another voice in its place.
  if (voice_id == clone_voice_id) {
    if (auto p = clone_voice_path(places.data_dir)) return *p;
    return fail("No cloned voice configured (import a voice sample in the voice picker first).");
  }
  // Only the presets' own ids name a file; any other id speaks with aria's voice.
  if (is_voice_id(voice_id))
    if (auto p = preset_voice_path(places.resources_dir, voice_id)) return *p;
  if (auto p = preset_voice_path(places.resources_dir, "aria")) return *p;
  return fail("No usable reference voice (preset audio missing - reinstall the app or import a voice sample).");
}

Result<std::vector<float>> Narrator::resample_reference_voice(const fs::path& path,
                                                              const std::optional<fs::path>& cache_dir) {
  Status error;
  fs::path folder = tts_cache_folder(cache_dir, error);
  TRY_STATUS(error);
  // The process id and counter give each conversion its own file, even when several run at once.
  fs::path work = folder / fmt::format("ref_{}_{}.wav", ::getpid(), reference_counter_.fetch_add(1));
  ProcessCommand command{"ffmpeg"};
  command.args = {"-v", "error", "-y", "-i", tool_path(path), "-ac", "1", "-ar", "24000", "-c:a", "pcm_s16le",
                  tool_path(work)};
  auto run = run_process(command, {.keep_stdout = false});
  if (!run) {
    return fail(fmt::format("ffmpeg 启动失败（确认已安装 ffmpeg）：{}", start_failure_reason(run.error())));
  }
  std::error_code ec;
  if (!run->success() || !fs::exists(work, ec)) {
    // ffmpeg may leave a partial file behind when it fails. The error_code form keeps a failed
    // removal from throwing.
    fs::remove(work, ec);
    return fail("参考音转码失败");
  }
  auto samples = read_wav_samples(work);
  fs::remove(work, ec);
  return samples;
}

Result<fs::path> write_tts_wav(const fs::path& folder, std::string_view name, const std::vector<float>& samples) {
  fs::path out = folder / fmt::format("{}.wav", name);
  // The atomic write means a file under the final name is complete, which the lookup in generate
  // relies on.
  TRY_STATUS(write_file_atomic(out, tts_wav_bytes(samples)));
  return out;
}

Result<Narration> Narrator::generate(const NarrationRequest& request, const NarrationPlaces& places) {
  // Lowercased before hashing, so "EN" and "en" share one cached file, as does a request without a
  // language.
  const std::string language = unicode_lower(request.language.value_or("en"));
  auto choice = TRY(choose_tts_model(places.multilingual_lm, places.turbo_lm));
  auto engine = TRY(engine_for(choice));
  const CangjieTables no_tables{};
  auto text = TRY(prepare_tts_text(engine->multilingual, engine->cangjie ? *engine->cangjie : no_tables,
                                   request.text, language));
  // Only the clone needs an identity: its id stays the same when another sample is imported, and
  // the old narration would otherwise be reused.
  std::string identity;
  if (request.voice_id == clone_voice_id)
    if (auto clone = clone_voice_path(places.data_dir)) identity = sample_identity(*clone);
  const std::string name =
      tts_output_name(request.text, request.voice_id, language, engine->multilingual ? "ml" : "en", identity);

  Status error;
  fs::path folder = tts_cache_folder(places.cache_dir, error);
  TRY_STATUS(error);
  fs::path out = folder / fmt::format("{}.wav", name);
  std::error_code ec;
  // A cached file that cannot be read is not an error; the synthesis runs and replaces it. The
  // duration is samples over the rate: 36,000 at 24,000 Hz last 1.5 seconds.
  if (fs::exists(out, ec))
    if (auto existing = read_wav_samples(out))
      return Narration{out, static_cast<double>(existing->size()) / speech_sample_rate};

  auto reference = TRY(reference_voice_path(request.voice_id, places));
  auto samples = TRY(resample_reference_voice(reference, places.cache_dir));
  auto waveform = TRY(tts_synth_task(std::move(text), std::move(samples), engine));
  auto written = TRY(write_tts_wav(folder, name, waveform));
  return Narration{written, static_cast<double>(waveform.size()) / speech_sample_rate};
}

}  // namespace tovimar
