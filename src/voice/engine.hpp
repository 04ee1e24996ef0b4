#pragma once
// The speech synthesis engine: text and a short reference recording of a
// speaker become a 24,000 Hz mono waveform in that voice. Two model sets: the
// English `chatterbox-turbo` and the 23-language `chatterbox-multilingual`,
// each four ONNX models (token embedder, speech encoder, language model with a
// half-precision key/value cache, conditional decoder) and a tokenizer.
//
// An engine is immutable once loaded except for its sessions, each used under
// its own lock for one run, so several syntheses can share one engine.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "embedder/tokenizer/tokenizer.hpp"
#include "inference/onnx_session.hpp"
#include "util/result.hpp"
#include "voice/text_prep.hpp"

namespace tovimar {

namespace fs = std::filesystem;

inline constexpr std::int64_t start_of_speech = 6561;
inline constexpr std::int64_t stop_of_speech = 6562;
inline constexpr std::int64_t silence_token = 4299;
inline constexpr int max_speech_steps = 1024;

struct LockedSession {
  std::mutex mutex;
  OnnxSession session;
  explicit LockedSession(OnnxSession s) : session(std::move(s)) {}
};

struct TtsEngine {
  Tokenizer tokenizer;
  fs::path model_dir;  // identifies the engine
  std::unique_ptr<LockedSession> embed_tokens;
  std::unique_ptr<LockedSession> speech_encoder;
  std::unique_ptr<LockedSession> language_model;
  std::unique_ptr<LockedSession> conditional_decoder;
  std::optional<CangjieTables> cangjie;  // multilingual only
  bool multilingual = false;
};

// The model files of a set, in loading order: embedder, encoder, language model, decoder.
std::vector<std::string> tts_model_files(bool multilingual);

// "load {} failed: {}" with the file name and the runtime's text.
Result<OnnxSession> load_tts_session(const fs::path& model_dir, std::string_view file);
// Loads the tokenizer ("load tokenizer failed: {}"), the character table of the
// multilingual set, then the four sessions. The caller has located the runtime.
Result<std::shared_ptr<TtsEngine>> load_tts_engine(const fs::path& model_dir, bool multilingual);

// The multilingual text ids as the embedder takes them: ids 2352..6560 become 1,
// and each id below 6561 gets position index - 1, the others 0.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> multilingual_text_ids(
    const std::vector<std::uint32_t>& ids);
// Divides (or, for a negative value, multiplies) the logit of every generated
// token by 1.2, once per occurrence.
void apply_repetition_penalty(std::span<float> logits, const std::vector<std::int64_t>& generated);
// The index of the largest logit; the lowest index among equals; NaN never wins.
std::int64_t greedy_token(std::span<const float> logits);

struct TurboTokens {
  std::vector<std::int64_t> speech_tokens;
  std::vector<std::int64_t> prompt_tokens;
  std::vector<float> speaker_embeddings;
  std::vector<float> speaker_features;
};

// Speech tokens until the stop token. Reaching the step limit without it is an
// error: the narration would be cut off mid-sentence.
Result<TurboTokens> synth_turbo(TtsEngine& engine, std::string_view text, std::span<const float> reference);
Result<std::vector<float>> synth_multilingual(TtsEngine& engine, std::string_view text,
                                              std::span<const float> reference);
Result<std::vector<float>> decode_waveform(TtsEngine& engine, const std::vector<std::int64_t>& tokens,
                                           const std::vector<float>& speaker_embeddings,
                                           const std::vector<float>& speaker_features);
// The whole synthesis on the engine's set (blocking).
Result<std::vector<float>> tts_synth_task(std::string text, std::vector<float> reference,
                                          std::shared_ptr<TtsEngine> engine);

}  // namespace tovimar
