/*
 * Writes the tokenizer, the config and the two ONNX towers of a small image/text model into a
 * model folder under the data directory. The prompts are first cut into words, the words then get
 * token ids, and those ids are the row numbers of the text tower's embedding matrix. Tokenizer and
 * text tower must therefore agree on one vocabulary, which is why a single pass over the words
 * feeds both.
 */
#include "classify/colour_model.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "classify/classification.hpp"
#include "classify/labels.hpp"
#include "embedder/embedder.hpp"
#include "platform/base_dirs.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_env.hpp"
#include "support/tiny_onnx.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

void install_colour_label_model() {
  const fs::path dir = *data_dir() / "models" / "siglip-b16";
  fs::create_directories(dir);

  // A set, so a word shared by several prompts gets one id.
  std::set<std::string> words;
  auto add_words = [&](std::string_view prompt) {
    std::istringstream in(clean_query_text(prompt));
    for (std::string w; in >> w;) words.insert(w);
  };
  for (auto label : LABELS) add_words(fmt::format("a photo of {}", label));
  for (const auto& folder : FOLDERS) add_words(folder.prompt);

  // A token's id is its place in this array, so the pad, end and unknown tokens must stay at 0, 1
  // and 2, the ids used further down. json::array is spelled out because a bare list of
  // string-first pairs would become an object.
  nlohmann::json vocab = nlohmann::json::array({{"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}});
  std::string axes;  // Python lines that place the coloured words
  const std::map<std::string, int> axis{{"desert", 0}, {"sunset", 0}, {"forest", 1}, {"ocean", 2}};
  for (const auto& w : words) {
    // The size is read before the push, when it equals the id the word is about to get. The first
    // word gets 3, so a coloured word there on axis 0 would set e[3, 0].
    if (auto a = axis.find(w); a != axis.end()) axes += fmt::format("e[{}, {}] = 1.0\n", vocab.size(), a->second);
    vocab.push_back({"\u2581" + w, -1.0});
  }
  // Single letters let the tokenizer spell a word outside the vocabulary. At -10 each they lose to
  // a whole word at -1, and their matrix rows stay zero.
  for (char c = 'a'; c <= 'z'; ++c) vocab.push_back({std::string(1, c), -10.0});

  const nlohmann::json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       nlohmann::json::array({{{"id", 0}, {"content", "<pad>"}, {"single_word", false}, {"lstrip", false},
                               {"rstrip", false}, {"normalized", false}, {"special", true}},
                              {{"id", 1}, {"content", "</s>"}, {"single_word", false}, {"lstrip", false},
                               {"rstrip", false}, {"normalized", false}, {"special", true}}})},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", nlohmann::json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                          {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
        {"pair", nlohmann::json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                        {{"Sequence", {{"id", "B"}, {"type_id", 0}}}},
                                        {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {1}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", nullptr},
      {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}, {"byte_fallback", false}}}};
  write_text(dir / "tokenizer.json", tokenizer.dump());
  // max_text_len must match the 16 ids of the text tower's input, and embed_dim its 3 output
  // columns.
  write_text(dir / "config.json", R"({"image_size": 8, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5],
      "max_text_len": 16, "pad_token_id": 0, "embed_dim": 3, "normalize_embeddings": true})");
  make_mean_colour_vision(dir / "vision.onnx");
  // Gather takes one row per token and ReduceMean averages the 16 rows, so one "forest" among 15
  // zero rows gives (0, 1/16, 0). The script is an fmt format string, so a literal brace added to
  // it must be doubled.
  make_tiny_onnx(dir / "text.onnx", fmt::format(R"(
e = np.zeros(({}, 3), dtype=np.float32)
{}
x = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 16])
y = helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 3])
graph = helper.make_graph([helper.make_node("Gather", ["e", "input_ids"], ["g"], axis=0),
                           helper.make_node("ReduceMean", ["g"], ["text_embeds"], axes=[1], keepdims=0)],
                          "text", [x], [y], [numpy_helper.from_array(e, "e")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)",
                                                vocab.size(), axes));
}

}  // namespace tovimar::test
