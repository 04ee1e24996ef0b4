/*
 * Runs the four speech models to turn text and a reference recording into waveform samples. Both
 * synthesis loops embed the current ids, join the encoded reference in front on the first step,
 * and let the language model choose one speech token at a time, feeding each back in until the
 * stop token or the step limit. The reference's prompt tokens and the new speech tokens then go to
 * the decoder together with the speaker data. The key/value cache, attention mask and positions
 * belong to one synthesis and must grow in step with each other; the sessions are shared and are
 * locked for one run at a time.
 */
#include "voice/engine.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "log/log.hpp"
#include "inference/exit_guard.hpp"

namespace tovimar {

namespace {

constexpr double repetition_penalty = 1.2;
constexpr float exaggeration = 0.5f;
constexpr int turbo_layers = 24;
constexpr int multilingual_layers = 30;

using Inputs = std::vector<std::pair<std::string, Tensor>>;

Tensor int64_tensor(std::vector<std::int64_t> shape, const std::vector<std::int64_t>& values) {
  return Tensor::from<std::int64_t>(std::move(shape), values);
}
Tensor float_tensor(std::vector<std::int64_t> shape, std::span<const float> values) {
  return Tensor::from<float>(std::move(shape), values);
}

// The lock is held for a single run, so syntheses sharing an engine take turns between steps
// instead of waiting for a whole narration. That works because the cache travels through inputs
// and outputs and is kept by the caller.
Result<std::vector<Tensor>> run_locked(LockedSession& s, const Inputs& inputs, const std::vector<std::string>& outputs) {
  std::lock_guard lock(s.mutex);
  return s.session.run(inputs, outputs);
}

// The first cache of a synthesis: every layer's key and value with no past.
Inputs empty_cache(int layers) {
  Inputs cache;
  for (int i = 0; i < layers; ++i)
    for (const char* kv : {"key", "value"})
      cache.emplace_back(fmt::format("past_key_values.{}.{}", i, kv), Tensor{TensorType::float16, {1, 16, 0, 64}, {}});
  return cache;
}

std::vector<float> float_values(const Tensor& t) {
  auto v = t.values<float>();
  return {v.begin(), v.end()};
}

// Audio features then text embeddings along the sequence axis.
Result<Tensor> join_embeddings(const Tensor& audio, const Tensor& text) {
  // Appending one buffer to the other equals joining along the sequence axis only for a batch of
  // one and equal widths: shapes 1x30x8 and 1x12x8 give 1x42x8.
  if (audio.shape.size() != 3 || text.shape.size() != 3 || audio.shape[2] != text.shape[2])
    return fail("speech encoder and token embedder disagree on the embedding width");
  auto a = audio.values<float>();
  auto b = text.values<float>();
  std::vector<float> joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  return float_tensor({1, audio.shape[1] + text.shape[1], audio.shape[2]}, joined);
}

// What the speech encoder draws from the reference. The audio features open the language model's
// input on the first step; the other three fields are kept until the waveform is decoded.
struct Conditioning {
  Tensor audio_features;
  std::vector<std::int64_t> prompt_tokens;
  std::vector<float> speaker_embeddings;
  std::vector<float> speaker_features;
};

// Called once per synthesis, on the first step, because later steps reach the reference through
// the cache. The order of the output names fixes the indexes used below.
Result<Conditioning> encode_reference(TtsEngine& engine, std::span<const float> reference) {
  Inputs in;
  in.emplace_back("audio_values", float_tensor({1, static_cast<std::int64_t>(reference.size())}, reference));
  auto out = TRY(run_locked(*engine.speech_encoder, in,
                            {"audio_features", "audio_tokens", "speaker_embeddings", "speaker_features"}));
  auto tokens = out[1].values<std::int64_t>();
  if (out[0].type != TensorType::float32 || out[1].type != TensorType::int64)
    return fail("speech encoder: unexpected output types");
  return Conditioning{std::move(out[0]), {tokens.begin(), tokens.end()}, float_values(out[2]), float_values(out[3])};
}

// One language-model run: the next token (appended to `generated`) and the new cache.
Result<std::int64_t> language_model_step(TtsEngine& engine, Inputs inputs, Inputs& cache, int layers,
                                         std::vector<std::int64_t>& generated) {
  // The cache tensors are moved into the inputs, so a failed run leaves `cache` unusable. Both
  // callers give up on the synthesis when this function fails.
  for (auto& entry : cache) inputs.push_back(std::move(entry));
  std::vector<std::string> names{"logits"};
  for (int i = 0; i < layers; ++i)
    for (const char* kv : {"key", "value"}) names.push_back(fmt::format("present.{}.{}", i, kv));
  auto out = TRY(run_locked(*engine.language_model, inputs, names));
  // The entries left behind are moved-from shells; they go before the new ones are added under the
  // same names.
  cache.clear();
  for (int i = 0; i < layers; ++i)
    for (int k = 0; k < 2; ++k) {
      // Output 0 is the logits, followed by a key and a value per layer: layer 2's value is at 1 +
      // 4 + 1 = 6. Each present tensor becomes the past of the next step.
      Tensor& present = out[1 + 2 * i + k];
      if (present.type != TensorType::float16) return fail("language model: the cache is not half precision");
      cache.emplace_back(fmt::format("past_key_values.{}.{}", i, k == 0 ? "key" : "value"), std::move(present));
    }
  const Tensor& logits = out[0];
  if (logits.shape.size() < 3) return fail("language model: logits have fewer than three dimensions");
  const auto seq = logits.shape[logits.shape.size() - 2];
  const auto vocab = logits.shape.back();
  auto all = logits.values<float>();
  // Checked before slicing, since the iterators below would otherwise run outside the logits.
  if (seq < 1 || vocab < 1 || all.size() < static_cast<std::size_t>(seq * vocab))
    return fail("language model: logits do not match their shape");
  // Only the last position predicts the next token. With seq 3 and vocab 10 the row is elements 20
  // to 29; after the first step seq covers just the one new token.
  std::vector<float> row(all.begin() + (seq - 1) * vocab, all.begin() + seq * vocab);
  // `generated` still lacks the token about to be chosen, but it does hold the start token, which
  // is penalized too when it lies within the vocabulary.
  apply_repetition_penalty(row, generated);
  std::int64_t token = greedy_token(row);
  generated.push_back(token);
  return token;
}

Result<Tensor> embed(TtsEngine& engine, Inputs inputs) {
  auto out = TRY(run_locked(*engine.embed_tokens, inputs, {"inputs_embeds"}));
  return std::move(out[0]);
}

}  // namespace

// load_tts_engine takes the sessions by position, so the order must stay the same in both lists.
// The sets differ in file names: only the language model has the q4f16 suffix in both.
std::vector<std::string> tts_model_files(bool multilingual) {
  if (multilingual)
    return {"embed_tokens.onnx", "speech_encoder.onnx", "language_model_q4f16.onnx", "conditional_decoder.onnx"};
  return {"embed_tokens_q4f16.onnx", "speech_encoder_q4f16.onnx", "language_model_q4f16.onnx",
          "conditional_decoder_q4f16.onnx"};
}

Result<OnnxSession> load_tts_session(const fs::path& model_dir, std::string_view file) {
  auto session = open_session(model_dir, file, false);
  if (!session) return fail(fmt::format("load {} failed: {}", file, session.error()));
  init_onnx_runtime();
  return session;
}

// Any failure returns before an engine exists, and the sessions opened so far are released with
// the vector.
Result<std::shared_ptr<TtsEngine>> load_tts_engine(const fs::path& model_dir, bool multilingual) {
  auto tokenizer = load_tokenizer(model_dir / "tokenizer.json");
  if (!tokenizer) return fail(fmt::format("load tokenizer failed: {}", tokenizer.error()));
  std::optional<CangjieTables> cangjie;
  if (multilingual) cangjie = TRY(load_cangjie_tables(model_dir / "Cangjie5_TC.json"));
  auto files = tts_model_files(multilingual);
  std::vector<std::unique_ptr<LockedSession>> sessions;
  for (const auto& file : files) sessions.push_back(std::make_unique<LockedSession>(TRY(load_tts_session(model_dir, file))));
  // Filled by position, so the arguments must follow the order of TtsEngine's members as well as
  // that of tts_model_files.
  auto engine = std::make_shared<TtsEngine>(TtsEngine{std::move(*tokenizer), model_dir, std::move(sessions[0]),
                                                      std::move(sessions[1]), std::move(sessions[2]),
                                                      std::move(sessions[3]), std::move(cangjie), multilingual});
  return engine;
}

std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> multilingual_text_ids(
    const std::vector<std::uint32_t>& ids) {
  std::vector<std::int64_t> out, positions;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Widened to signed first, so that the index minus one can be negative: an ordinary id in
    // first place gets position -1. Ids 6561, 20, 2400 become 6561, 20, 1 with positions 0, 0, 1.
    std::int64_t id = ids[i];
    out.push_back(id >= 2352 && id <= 6560 ? 1 : id);
    positions.push_back(id < start_of_speech ? static_cast<std::int64_t>(i) - 1 : 0);
  }
  return {out, positions};
}

void apply_repetition_penalty(std::span<float> logits, const std::vector<std::int64_t>& generated) {
  // Repeats add up: a logit of 2.88 whose token was generated twice falls to 2.4 and then 2.0.
  // Negative logits are multiplied because dividing would bring them closer to zero and make the
  // token more likely.
  for (auto t : generated) {
    if (t < 0 || static_cast<std::size_t>(t) >= logits.size()) continue;
    float& x = logits[static_cast<std::size_t>(t)];
    x = x < 0 ? static_cast<float>(x * repetition_penalty) : static_cast<float>(x / repetition_penalty);
  }
}

std::int64_t greedy_token(std::span<const float> logits) {
  std::int64_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  // The strict comparison is what keeps the lowest index among equals and passes over NaN. An
  // empty row, or one with nothing above minus infinity, answers 0.
  for (std::size_t i = 0; i < logits.size(); ++i)
    if (logits[i] > best_value) {
      best_value = logits[i];
      best = static_cast<std::int64_t>(i);
    }
  return best;
}

// Here the positions go to the language model; synth_multilingual gives them to the embedder
// instead.
Result<TurboTokens> synth_turbo(TtsEngine& engine, std::string_view text, std::span<const float> reference) {
  auto encoded = engine.tokenizer.encode(text, true);
  if (!encoded) return fail(fmt::format("分词失败：{}", encoded.error()));
  std::vector<std::int64_t> ids(encoded->begin(), encoded->end());
  // Seeded with the start token for the repetition penalty; the token itself reaches the model
  // only if the tokenizer put it among the text ids.
  std::vector<std::int64_t> generated{start_of_speech};
  std::vector<std::int64_t> mask, positions;
  Inputs cache;
  Conditioning cond;
  for (int step = 0; step < max_speech_steps;) {
    Inputs embed_in;
    embed_in.emplace_back("input_ids", int64_tensor({1, static_cast<std::int64_t>(ids.size())}, ids));
    Tensor embeds = TRY(embed(engine, std::move(embed_in)));
    if (step == 0) {
      cond = TRY(encode_reference(engine, reference));
      embeds = TRY(join_embeddings(cond.audio_features, embeds));
      const auto length = embeds.shape[1];
      // The mask and positions are sized after the join, as they must cover the audio features as
      // well as the text.
      mask.assign(static_cast<std::size_t>(length), 1);
      positions.clear();
      for (std::int64_t i = 0; i < length; ++i) positions.push_back(i);
      cache = empty_cache(turbo_layers);
    }
    const auto s = embeds.shape[1];
    Inputs in;
    in.emplace_back("inputs_embeds", std::move(embeds));
    in.emplace_back("attention_mask", int64_tensor({1, static_cast<std::int64_t>(mask.size())}, mask));
    in.emplace_back("position_ids", int64_tensor({1, s}, positions));
    std::int64_t token = TRY(language_model_step(engine, std::move(in), cache, turbo_layers, generated));
    ++step;
    if (token == stop_of_speech) break;
    // The mask covers past and new tokens together, so it grows by one while ids and positions
    // shrink to the single new token. After a first input of 42 positions, 0 to 41, the next token
    // gets 42 and the mask has 43 entries.
    mask.push_back(1);
    positions = {positions.back() + 1};
    ids = {token};
  }
  // Speech that reaches the step limit keeps every token made.
  TurboTokens out;
  const bool stopped = generated.back() == stop_of_speech;
  // begin() + 1 leaves out the start token that seeded the list.
  out.speech_tokens.assign(generated.begin() + 1, stopped ? generated.end() - 1 : generated.end());
  out.prompt_tokens = std::move(cond.prompt_tokens);
  out.speaker_embeddings = std::move(cond.speaker_embeddings);
  out.speaker_features = std::move(cond.speaker_features);
  return out;
}

Result<std::vector<float>> synth_multilingual(TtsEngine& engine, std::string_view text,
                                              std::span<const float> reference) {
  auto encoded = engine.tokenizer.encode(text, true);
  if (!encoded) return fail(fmt::format("tokenize failed: {}", encoded.error()));
  auto [ids, positions] = multilingual_text_ids(*encoded);
  std::vector<std::int64_t> generated{start_of_speech};
  std::vector<std::int64_t> mask;
  Inputs cache;
  Conditioning cond;
  // Passed to the embedder on every step, not just with the text.
  const std::vector<float> exaggeration_value{exaggeration};
  for (int step = 0; step < max_speech_steps;) {
    Inputs embed_in;
    const auto n = static_cast<std::int64_t>(ids.size());
    embed_in.emplace_back("input_ids", int64_tensor({1, n}, ids));
    embed_in.emplace_back("position_ids", int64_tensor({1, n}, positions));
    embed_in.emplace_back("exaggeration", float_tensor({1}, exaggeration_value));
    Tensor embeds = TRY(embed(engine, std::move(embed_in)));
    if (step == 0) {
      cond = TRY(encode_reference(engine, reference));
      embeds = TRY(join_embeddings(cond.audio_features, embeds));
      mask.assign(static_cast<std::size_t>(embeds.shape[1]), 1);
      cache = empty_cache(multilingual_layers);
    }
    Inputs in;
    in.emplace_back("inputs_embeds", std::move(embeds));
    in.emplace_back("attention_mask", int64_tensor({1, static_cast<std::int64_t>(mask.size())}, mask));
    std::int64_t token = TRY(language_model_step(engine, std::move(in), cache, multilingual_layers, generated));
    ++step;
    if (token == stop_of_speech) break;
    mask.push_back(1);
    ids = {token};
    // Speech positions count from 1: step has already been raised, so the first generated token is
    // embedded at position 1, whatever the length of the text.
    positions = {step};
  }
  // The last token goes whether it stopped the speech or the step limit did.
  std::vector<std::int64_t> tokens = std::move(cond.prompt_tokens);
  // The loop has run at least once, so `generated` holds the start token and one more, and this
  // range is valid even when no speech came out.
  tokens.insert(tokens.end(), generated.begin() + 1, generated.end() - 1);
  return decode_waveform(engine, tokens, cond.speaker_embeddings, cond.speaker_features);
}

Result<std::vector<float>> decode_waveform(TtsEngine& engine, const std::vector<std::int64_t>& tokens,
                                           const std::vector<float>& speaker_embeddings,
                                           const std::vector<float>& speaker_features) {
  Inputs in;
  in.emplace_back("speech_tokens", int64_tensor({1, static_cast<std::int64_t>(tokens.size())}, tokens));
  in.emplace_back("speaker_embeddings",
                  float_tensor({1, static_cast<std::int64_t>(speaker_embeddings.size())}, speaker_embeddings));
  // The features arrive flat and are given back their rows of 80 values; 16,000 of them make 200
  // rows. A remainder would make the shape disagree with the data.
  if (speaker_features.size() % 80 != 0)
    return fail(fmt::format("speech encoder: {} speaker features are not rows of 80", speaker_features.size()));
  const auto rows = static_cast<std::int64_t>(speaker_features.size() / 80);
  in.emplace_back("speaker_features", float_tensor({1, rows, 80}, speaker_features));
  auto out = TRY(run_locked(*engine.conditional_decoder, in, {"waveform"}));
  return float_values(out[0]);
}

Result<std::vector<float>> tts_synth_task(std::string text, std::vector<float> reference,
                                          std::shared_ptr<TtsEngine> engine) {
  // The multilingual path decodes its own waveform, whereas synth_turbo returns tokens, which are
  // assembled here: prompt first, then speech, then three silence tokens.
  if (engine->multilingual) return synth_multilingual(*engine, text, reference);
  auto turbo = TRY(synth_turbo(*engine, text, reference));
  std::vector<std::int64_t> tokens = std::move(turbo.prompt_tokens);
  tokens.insert(tokens.end(), turbo.speech_tokens.begin(), turbo.speech_tokens.end());
  tokens.insert(tokens.end(), {silence_token, silence_token, silence_token});
  return decode_waveform(*engine, tokens, turbo.speaker_embeddings, turbo.speaker_features);
}

}  // namespace tovimar
