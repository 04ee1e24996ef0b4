// The tokenizer: text from a search box or a transcript through the two kinds of
// model the program reads (byte-level BPE, Unigram), with and without a
// truncation; and tokenizer.json documents themselves (a model folder is
// outside bytes too). The first byte picks what the rest is.
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedder/tokenizer/tokenizer.hpp"

namespace {

std::vector<tovimar::Tokenizer> g_tokenizers;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : {"bpe_clip.json", "unigram_metaspace.json", "unigram_precompiled.json"}) {
    auto doc = nlohmann::json::parse(read_text(std::string(TOVIMAR_EMBED_TEST_DATA) + "/" + name));
    for (bool truncated : {false, true}) {
      if (truncated) doc["truncation"] = {{"max_length", 16}, {"direction", "Right"}};
      if (auto t = tovimar::Tokenizer::from_json_text(doc.dump())) g_tokenizers.push_back(std::move(*t));
    }
  }
  return g_tokenizers.empty() ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] == 0xFF) {
    if (auto t = tovimar::Tokenizer::from_json_text(rest)) {
      (void)t->encode("a red car at night", true);
      (void)t->token_to_id("a");
    }
    return 0;
  }
  const auto& t = g_tokenizers[data[0] % g_tokenizers.size()];
  (void)t.encode(rest, (data[0] & 0x80) != 0, data[0] & 0x40 ? 8 : 0);
  return 0;
}
