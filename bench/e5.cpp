// E5 encoding throughput (texts per second): batches of 256 texts of 128 tokens on a tiny
// model of the same inputs and output shape (an embedding lookup, written with python3-onnx
// at start), so the figure is the encoder's own work: tokenising, tensors and pooling.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "embedder/e5.hpp"
#include "inference/runtime_library.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

namespace fs = std::filesystem;

// The graph is a single Gather that picks rows of a 4096 x 384 table by token id, so ids of shape
// [n, l] come out as [n, l, 384]. No node reads attention_mask or token_type_ids; they are
// declared so that a caller can feed all three inputs. Token ids must stay below 4096, the number
// of rows. The seeded generator gives the same table on each run.
constexpr const char* model_script = R"(
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper
v = 4096
e = np.random.default_rng(1).standard_normal((v, 384)).astype(np.float32)
ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["n", "l"])
mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["n", "l"])
types = helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["n", "l"])
out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["n", "l", 384])
graph = helper.make_graph([helper.make_node("Gather", ["e", "input_ids"], ["last_hidden_state"], axis=0)],
                          "e5", [ids, mask, types], [out], [numpy_helper.from_array(e, "e")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.save(model, sys.argv[1])
)";

void encode_batches(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / "tovimar-bench-e5";
  fs::create_directories(dir);
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 opens it.
    std::ofstream(dir / "make.py") << model_script;
  }
  std::string cmd = "/usr/bin/python3 '" + (dir / "make.py").string() + "' '" + (dir / "model.onnx").string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("python3-onnx could not write the model");
    return;
  }
  tovimar::HeadlessShell shell;
  tovimar::App app(shell, 1);
  tovimar::locate_onnx_runtime();
  auto encoder = tovimar::open_text_encoder(
      {dir / "model.onnx", fs::path(TOVIMAR_SOURCE_DIR) / "tests/embedder/data/unigram_precompiled.json"});
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  std::string long_text = "passage:";
  for (int i = 0; i < 200; ++i) long_text += " cat";  // more than 128 tokens: capped at 128
  const std::vector<std::string> texts(256, long_text);
  // Writing the model, opening the encoder and building the texts all happen before this loop, so
  // none of it is timed.
  for (auto _ : state) {
    auto v = tovimar::encode_e5(**encoder, texts);
    if (!v) {
      state.SkipWithError(v.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  // The factor must equal the size of texts: 10 iterations in 2 seconds report 1280 texts per
  // second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}

BENCHMARK(encode_batches)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
