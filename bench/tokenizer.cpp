// Tokenizer throughput (texts per second) for each kind of tokenizer.json the embedders load,
// on the hand-made files of the tests.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "embedder/tokenizer/tokenizer.hpp"

namespace {

const std::vector<std::string>& sample_texts() {
  // Built on the first call and then shared, so the timed loop does not construct the strings.
  static const std::vector<std::string> texts = {
      "A red cat sat on the green mat, hello world!",
      "Café naïve résumé: the tokenizers are reading greenery and blueberry",
      "日本語 東京 😀 party 🎉 it's don't we're I'M 12345",
      "there then the cat sat on the mat hello world tokenizer token reading red green blue",
  };
  return texts;
}

void tokenize(benchmark::State& state, const char* file) {
  // Loading happens before the loop and is not timed.
  auto tok = tovimar::load_tokenizer(std::string(TOVIMAR_SOURCE_DIR) + "/tests/embedder/data/" + file);
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  const auto& texts = sample_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the texts, the fifth call taking the first again, so the result is an average
    // over their different lengths and scripts.
    auto ids = tok->encode(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(ids);
  }
  // Each iteration encodes one text, which makes the reported items per second texts per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The second argument only names the case, as in tokenize/bpe_clip; the third is the file loaded.
BENCHMARK_CAPTURE(tokenize, bpe_clip, "bpe_clip.json");
BENCHMARK_CAPTURE(tokenize, unigram_metaspace, "unigram_metaspace.json");
BENCHMARK_CAPTURE(tokenize, unigram_precompiled, "unigram_precompiled.json");

}  // namespace

BENCHMARK_MAIN();
