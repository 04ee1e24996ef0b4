/*
 * Drives the speech engine from model loading to waveform, using small models written by the
 * fixture. Those models make the result predictable: each speech token is 100 plus the cache
 * length at that step, and tokens_of_waveform reads the tokens back out of the finished audio. A
 * wrong length, mask or cache therefore shows up as a wrong number. The turbo and multilingual
 * variants share the entry point tts_synth_task but end their token sequence differently. The last
 * test checks the token rules directly, without a model.
 */
#include "voice/engine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "support/test_env.hpp"
#include "tts_fixture.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// The first list is taken by value, so it can be extended and returned without changing the
// caller's.
std::vector<std::int64_t> concat(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tokens 100 + L for every cache length L from the first run's (2 audio rows + n text ids) up to stop_at - 1.
std::vector<std::int64_t> speech_tokens(std::int64_t first_length, std::int64_t stop_at) {
  // With 5 text ids and stop_at 24, the first length is 7 and the result is 107 to 123, 17 tokens.
  // It is empty when the first length has already reached stop_at.
  std::vector<std::int64_t> out;
  for (std::int64_t l = first_length; l < stop_at; ++l) out.push_back(100 + l);
  return out;
}

// A constant level, so the speaker embeddings below can be recognised by the same 0.25.
const std::vector<float> reference(2400, 0.25f);
// The prompt tokens expected back for the reference audio; they come before the speech in the
// waveform.
const std::vector<std::int64_t> prompt{11, 12, 13};
const std::vector<std::int64_t> silence{silence_token, silence_token, silence_token};

TEST(TtsEngine, TurboPlumbing) {
  auto dir = test::make_temp_dir("turbo");
  test::make_tts_models(dir, {.multilingual = false, .stop_at = 24});
  auto engine = load_tts_engine(dir, false);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_FALSE((*engine)->multilingual);
  EXPECT_FALSE((*engine)->cangjie);
  const std::string text = "a photo of a dog";
  // The count comes from the engine's own tokenizer, so the expected first token follows the
  // tokenizer and is not hard-coded.
  const auto n = static_cast<std::int64_t>((*engine)->tokenizer.encode(text)->size());

  auto turbo = synth_turbo(**engine, text, reference);
  ASSERT_TRUE(turbo) << turbo.error();
  // Each token proves the mask, the positions and the fed-back half-precision cache agreed.
  EXPECT_EQ(turbo->speech_tokens, speech_tokens(2 + n, 24));
  EXPECT_EQ(turbo->prompt_tokens, prompt);
  EXPECT_EQ(turbo->speaker_embeddings, std::vector<float>(8, 0.25f));
  EXPECT_EQ(turbo->speaker_features.size(), 160u);

  auto wave = tts_synth_task(text, reference, *engine);
  ASSERT_TRUE(wave) << wave.error();
  // Turbo closes the speech with three silence tokens; the multilingual variant below adds none.
  EXPECT_EQ(test::tokens_of_waveform(*wave), concat(concat(prompt, speech_tokens(2 + n, 24)), silence));
}

TEST(TtsEngine, MultilingualPlumbing) {
  auto dir = test::make_temp_dir("ml");
  test::make_tts_models(dir, {.multilingual = true, .stop_at = 24});
  auto engine = load_tts_engine(dir, true);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE((*engine)->cangjie);
  EXPECT_EQ((*engine)->cangjie->word_to_code.at(U'好'), "vnd");
  const std::string text = "[en]a photo of a dog";
  // The language tag is encoded with the text, so its ids count towards the first cache length.
  const auto n = static_cast<std::int64_t>((*engine)->tokenizer.encode(text)->size());
  auto wave = tts_synth_task(text, reference, *engine);
  ASSERT_TRUE(wave) << wave.error();
  EXPECT_EQ(test::tokens_of_waveform(*wave), concat(prompt, speech_tokens(2 + n, 24)));
}

TEST(TtsEngine, StopAtOnceAndNeverStopping) {
  for (bool multilingual : {false, true}) {
    SCOPED_TRACE(multilingual);
    auto dir = test::make_temp_dir(multilingual ? "ml-stop" : "turbo-stop");
    // With stop_at 0 the first token is already the stop, so no speech is made, but the waveform
    // still holds the prompt, and in turbo the silence too.
    test::make_tts_models(dir, {.multilingual = multilingual, .stop_at = 0});
    auto engine = load_tts_engine(dir, multilingual);
    ASSERT_TRUE(engine) << engine.error();
    auto wave = tts_synth_task("hello", reference, *engine);
    ASSERT_TRUE(wave) << wave.error();
    EXPECT_EQ(test::tokens_of_waveform(*wave), multilingual ? prompt : concat(prompt, silence));

    // A model that never emits the stop token: the speech made within the step
    // limit (1,024 tokens in turbo, the last one dropped in multilingual).
    auto endless_dir = test::make_temp_dir(multilingual ? "ml-endless" : "turbo-endless");
    test::make_tts_models(endless_dir, {.multilingual = multilingual, .stop_at = 1 << 30, .grow_cache = false});
    auto endless = load_tts_engine(endless_dir, multilingual);
    ASSERT_TRUE(endless) << endless.error();
    auto cut = tts_synth_task("hello", reference, *endless);
    ASSERT_TRUE(cut) << cut.error();
    auto tokens = test::tokens_of_waveform(*cut);
    // With 3 prompt tokens that is 3 + 1023 = 1026 for multilingual and 3 + 1024 + 3 = 1030 for
    // turbo.
    ASSERT_EQ(tokens.size(), prompt.size() + (multilingual ? 1023 : 1024 + silence.size()));
    EXPECT_EQ(std::vector<std::int64_t>(tokens.begin(), tokens.begin() + std::ssize(prompt)), prompt);
  }
}

TEST(TtsEngine, LoadingFailures) {
  auto dir = test::make_temp_dir("broken");
  test::make_tts_models(dir, {.multilingual = false});
  fs::remove(dir / "conditional_decoder_q4f16.onnx");
  EXPECT_EQ(load_tts_engine(dir, false).error(),
            fmt::format("load conditional_decoder_q4f16.onnx failed: File at `{}` does not exist",
                        (dir / "conditional_decoder_q4f16.onnx").string()));
  fs::remove(dir / "tokenizer.json");
  // The decoder is still missing too, so this also shows that the tokenizer's failure is reported
  // ahead of the decoder's.
  EXPECT_TRUE(load_tts_engine(dir, false).error().starts_with("load tokenizer failed: "));

  auto ml = test::make_temp_dir("ml-broken");
  test::make_tts_models(ml, {.multilingual = true});
  test::write_text(ml / "Cangjie5_TC.json", "{}");
  // An object in place of the expected table stops the load, although the model files are intact.
  EXPECT_FALSE(load_tts_engine(ml, true));
  test::write_text(ml / "language_model_q4f16.onnx", "not a model");
  test::write_text(ml / "Cangjie5_TC.json", "[]");
  EXPECT_TRUE(load_tts_engine(ml, true).error().starts_with("load language_model_q4f16.onnx failed: "));
}

TEST(TtsEngine, TokenRules) {
  // Ids from 2352 to 6560 become 1, while 2351 and 6561 on either side are kept. A position is the
  // index minus one, so the first is -1 and the last, at index 7, is 6; ids of 6561 and above get
  // 0.
  auto [ids, positions] = multilingual_text_ids({255, 2351, 2352, 4000, 6560, 6561, 6562, 7});
  EXPECT_EQ(ids, (std::vector<std::int64_t>{255, 2351, 1, 1, 1, 6561, 6562, 7}));
  EXPECT_EQ(positions, (std::vector<std::int64_t>{-1, 0, 1, 2, 3, 0, 0, 6}));

  std::vector<float> row{2.0f, -2.0f, 1.0f, 0.5f};
  // The penalty applies once per occurrence: token 0 appears three times, so 2.0 is divided by 1.2
  // three times, to about 1.16. A negative score is multiplied instead, -2.0 to -2.4, since
  // dividing would raise it. Tokens 9 and -1 lie outside the row and are passed over.
  apply_repetition_penalty(row, {0, 0, 0, 1, 9, -1});
  EXPECT_FLOAT_EQ(row[0], 2.0f / 1.2f / 1.2f / 1.2f);
  EXPECT_FLOAT_EQ(row[1], -2.0f * 1.2f);
  EXPECT_EQ(row[2], 1.0f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> logits;
    std::int64_t want;
  };
  // The lowest index wins a tie, and NaN is not picked even when it comes first. Ordinary
  // comparisons with NaN are false, so starting from a NaN as the best score would leave it in
  // place.
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, 0},
      {{1.0f, 3.0f, 3.0f}, 1},
      {{nan, -5.0f, nan}, 1},
      {{-1.0f, nan, 2.0f, 2.0f}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(greedy_token(c.logits), c.want);
}

}  // namespace
}  // namespace tovimar
