#pragma once
// Speech model folders for the narration tests: the real file names, tensor
// names, types and shapes, with arithmetic in place of the networks.
//
// The language model picks token 100 + L, L being the key/value cache length
// after its run, as long as the attention mask (and, in the English set, the
// last position) agree with the cache it was handed; 7 when they do not; and the
// stop token once L reaches `stop_at`. The decoder turns each token into 240
// samples of token / 10,000, so a waveform spells out the tokens it was made of.
// The speech encoder's prompt tokens are 11, 12, 13 and its audio features 2 rows.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tovimar::test {

struct TtsModelOptions {
  bool multilingual = false;
  std::int64_t stop_at = 20;
  bool grow_cache = true;  // false: the model forgets its past, so it never stops
};

// Writes the four models, the tokenizer and (multilingual) the character table into `dir`.
void make_tts_models(const std::filesystem::path& dir, TtsModelOptions options = {});

// The tokens a stand-in decoder's waveform was made of.
std::vector<std::int64_t> tokens_of_waveform(const std::vector<float>& waveform);

inline constexpr int samples_per_token = 240;

}  // namespace tovimar::test
