/*
 * Fills a model folder by running a Python script and adding the tokenizer and character table,
 * and turns a waveform back into token numbers.
 */
#include "tts_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/model_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

namespace tovimar::test {

void make_tts_models(const std::filesystem::path& dir, TtsModelOptions options) {
  std::filesystem::create_directories(dir);
  ProcessCommand command{"/usr/bin/python3",
                         {TOVIMAR_TTS_MODELS_SCRIPT, dir.string(), options.multilingual ? "1" : "0",
                          std::to_string(options.stop_at), options.grow_cache ? "1" : "0"}};
  auto run = run_process(command, {.timeout = std::chrono::seconds(120)});
  // ASSERT leaves only this function, so after a failed script the calling test goes on with an
  // incomplete folder.
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->success()) << run->stderr_text;
  std::filesystem::copy_file(embed_data("bpe_clip.json"), dir / "tokenizer.json",
                             std::filesystem::copy_options::overwrite_existing);
  if (options.multilingual) write_text(dir / "Cangjie5_TC.json", R"(["你\tonf", "好\tvnd"])");
}

std::vector<std::int64_t> tokens_of_waveform(const std::vector<float>& waveform) {
  std::vector<std::int64_t> tokens;
  // One sample per block of 240 is enough, and rounding absorbs the 16-bit loss: 0.42987 gives
  // 4299.
  for (std::size_t i = 0; i < waveform.size(); i += samples_per_token)
    tokens.push_back(std::lround(waveform[i] * 10000.0));
  return tokens;
}

}  // namespace tovimar::test
