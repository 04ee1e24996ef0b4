#pragma once
// Narration: a text spoken in a chosen voice into a cached WAV file in the cache
// folder's `tts-cache`. One loaded engine is kept across requests (the
// installed multilingual set when there is one, else the English set); a
// repeated request answers the file made before, and a request in the cloned
// voice does so only while the cloned sample is the same.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "voice/engine.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// The two downloadable speech model sets.
inline constexpr std::string_view tts_multilingual_model_id = "chatterbox-multilingual";
inline constexpr std::string_view tts_turbo_model_id = "chatterbox-turbo";

struct TtsModelChoice {
  fs::path dir;
  bool multilingual = false;
};

// From where the language model file of each set was found (if at all): the
// multilingual set when its folder also holds the character table, else turbo.
Result<TtsModelChoice> choose_tts_model(const std::optional<fs::path>& multilingual_lm,
                                        const std::optional<fs::path>& turbo_lm);

// 16 hexadecimal digits: 64-bit FNV-1a over text, voice id, language and engine
// tag ("ml" or "en") joined by zero bytes, then, for the cloned voice, a zero
// byte and the identity of the sample it was made from.
std::string tts_output_name(std::string_view text, std::string_view voice_id, std::string_view language,
                            std::string_view engine_tag, std::string_view sample_identity = {});

// The file's size and modification time in nanoseconds ("" when it cannot be read).
std::string sample_identity(const fs::path& path);

struct NarrationRequest {
  std::string text;
  std::string voice_id;
  std::optional<std::string> language;
};

// Where a request finds what it needs (resolved by the caller).
struct NarrationPlaces {
  std::optional<fs::path> multilingual_lm;  // language_model_q4f16.onnx of each set, when installed
  std::optional<fs::path> turbo_lm;
  std::optional<fs::path> cache_dir;
  std::optional<fs::path> data_dir;
  fs::path resources_dir;
};

struct Narration {
  fs::path audio_path;
  double dur = 0;  // seconds
};

class Narrator {
 public:
  // The engine for the chosen folder: the loaded one, or a new one that replaces
  // it (a failed load leaves the loaded one in place).
  Result<std::shared_ptr<TtsEngine>> engine_for(const TtsModelChoice& choice);

  // The whole request, blocking (model load, reference conversion, synthesis).
  Result<Narration> generate(const NarrationRequest& request, const NarrationPlaces& places);

  // The reference recording of a voice id.
  static Result<fs::path> reference_voice_path(std::string_view voice_id, const NarrationPlaces& places);
  // The recording as mono 24,000 Hz samples (converted by ffmpeg through a work file).
  Result<std::vector<float>> resample_reference_voice(const fs::path& path, const std::optional<fs::path>& cache_dir);

  // Numbers the work files of voice-sample imports.
  std::atomic<std::uint64_t> clone_imports{0};

 private:
  std::mutex slot_mutex_;
  std::shared_ptr<TtsEngine> engine_;
  std::atomic<std::uint64_t> reference_counter_{0};
};

// Writes the samples as "<name>.wav" in `folder` through a temporary file unique to this call.
Result<fs::path> write_tts_wav(const fs::path& folder, std::string_view name, const std::vector<float>& samples);

}  // namespace tovimar
