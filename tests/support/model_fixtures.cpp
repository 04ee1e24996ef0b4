/*
 * Builds the small model folders that embedder tests load: a tokenizer copied from the test data
 * beside ONNX graphs generated by Python. The dual encoder loads its copied tokenizer first,
 * because the ids of three colour words are written into the text model as constants. Its vision
 * half is the mean-colour graph, which can also be made alone. The weights are chosen so that a
 * test can work out the embeddings by hand.
 */
#include "support/model_fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "embedder/tokenizer/tokenizer.hpp"
#include "support/test_env.hpp"
#include "support/tiny_onnx.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

fs::path embed_data(const std::string& name) { return fs::path(TOVIMAR_EMBED_TEST_DATA) / name; }

void make_mean_colour_vision(const fs::path& file) {
  // ReduceMean over axes 2 and 3 turns [n, 3, 8, 8] into [n, 3]. The 3x3 identity then leaves
  // those means unchanged, so a picture whose channels are constantly 1, 0 and -1 gives exactly
  // [1, 0, -1].
  make_tiny_onnx(file, R"(
x = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, 8, 8])
y = helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["n", 3])
w = numpy_helper.from_array(np.eye(3, dtype=np.float32), "w")
graph = helper.make_graph([helper.make_node("ReduceMean", ["pixel_values"], ["m"], axes=[2, 3], keepdims=0),
                           helper.make_node("MatMul", ["m", "w"], ["image_embeds"])],
                          "vision", [x], [y], [w])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)");
}

void make_dual_encoder(const fs::path& dir, std::uint64_t embed_dim, bool normalize, int max_text_len) {
  fs::create_directories(dir);
  fs::copy_file(embed_data("bpe_clip.json"), dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  auto tok = load_tokenizer(dir / "tokenizer.json");
  ASSERT_TRUE(tok) << tok.error();
  auto red = tok->token_to_id("red</w>"), green = tok->token_to_id("green</w>"), blue = tok->token_to_id("blue</w>");
  ASSERT_TRUE(red && green && blue);
  // Doubled braces are literal braces to fmt. `max_text_len` goes both here and into the fixed
  // input shape of text.onnx, and the two must agree.
  write_text(dir / "config.json",
             fmt::format(R"({{"image_size": 8, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": {},
                  "pad_token_id": 0, "embed_dim": {}, "normalize_embeddings": {}, "note": "ignored"}})",
                         max_text_len, embed_dim, normalize ? "true" : "false"));
  make_mean_colour_vision(dir / "vision.onnx");
  // Each colour id selects a one-hot row and all other ids a zero row. The mean runs over every
  // position, padding included: with a length of 6, one "red" among other tokens gives [1/6, 0,
  // 0]. The ids must be below 1024, the number of rows.
  make_tiny_onnx(dir / "text.onnx", fmt::format(R"(
e = np.zeros((1024, 3), dtype=np.float32)
e[{}, 0] = 1.0
e[{}, 1] = 1.0
e[{}, 2] = 1.0
x = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, {}])
y = helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 3])
graph = helper.make_graph([helper.make_node("Gather", ["e", "input_ids"], ["g"], axis=0),
                           helper.make_node("ReduceMean", ["g"], ["text_embeds"], axes=[1], keepdims=0)],
                          "text", [x], [y], [numpy_helper.from_array(e, "e")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)",
                                                 *red, *green, *blue, max_text_len));
}

void make_e5_model(const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy_file(embed_data("unigram_precompiled.json"), dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  // Rows repeat every 384 ids, so ids 5 and 389 share a vector, while id 383 holds 1.25 on the
  // last feature. Gather reads `input_ids` alone, so masked positions still get their token's
  // vector.
  make_tiny_onnx(dir / "model.onnx", R"(
v = 4096
e = np.zeros((v, 384), dtype=np.float32)
e[np.arange(v), np.arange(v) % 384] = 1.0
e[:, 383] += 0.25
ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["n", "l"])
mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["n", "l"])
types = helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["n", "l"])
out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["n", "l", 384])
graph = helper.make_graph([helper.make_node("Gather", ["e", "input_ids"], ["last_hidden_state"], axis=0)],
                          "e5", [ids, mask, types], [out], [numpy_helper.from_array(e, "e")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)");
}

}  // namespace tovimar::test
