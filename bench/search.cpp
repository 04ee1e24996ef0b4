// End-to-end latency of the `search` command: embed the phrase with the text
// tower, find the 3 x 40 nearest frame rows, group them into moments. The
// library holds 100k or 1M synthetic frame rows of 768 values (16 frames per
// clip), written straight into the store; the text tower is a small embedding
// lookup of the same output width, written with python3-onnx at start.
// Cases: exact scan over the whole table, exact scan over one folder (a tenth
// of the rows), and the approximate index over the whole table.
// TOVIMAR_BENCH_MAX_ROWS caps the table sizes (for a quick run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "synthetic.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t dim = 768;
constexpr std::size_t frames_per_clip = 16;
constexpr std::size_t folders = 10;
constexpr std::size_t clusters = 1000;

constexpr const char* model_script = R"(
import sys, json
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper
d, dim, max_len = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(7)
def save(graph, name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, d + "/" + name)
x = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, 8, 8])
y = helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["n", dim])
w = numpy_helper.from_array(rng.standard_normal((3, dim)).astype(np.float32), "w")
save(helper.make_graph([helper.make_node("ReduceMean", ["pixel_values"], ["m"], axes=[2, 3], keepdims=0),
                        helper.make_node("MatMul", ["m", "w"], ["image_embeds"])], "vision", [x], [y], [w]), "vision.onnx")
e = numpy_helper.from_array(rng.standard_normal((1024, dim)).astype(np.float32), "e")
x = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, max_len])
y = helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, dim])
save(helper.make_graph([helper.make_node("Gather", ["e", "input_ids"], ["g"], axis=0),
                        helper.make_node("ReduceMean", ["g"], ["text_embeds"], axes=[1], keepdims=0)],
                       "text", [x], [y], [e]), "text.onnx")
json.dump({"image_size": 8, "mean": [0.5] * 3, "std": [0.5] * 3, "max_text_len": max_len, "pad_token_id": 0,
           "embed_dim": dim, "normalize_embeddings": True}, open(d + "/config.json", "w"))
)";

using bench::Rng;

void normalise(float* v) { bench::normalise(v, dim); }

// A temporary home with the model installed; the application over it.
struct Home {
  fs::path root;
  Home() {
    char templ[] = "/tmp/tovimar-bench-search-XXXXXX";
    root = ::mkdtemp(templ);
    ::setenv("HOME", root.c_str(), 1);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(var);
    const fs::path model = *data_dir() / "models" / "siglip-b16";
    fs::create_directories(model);
    fs::copy_file(fs::path(TOVIMAR_SOURCE_DIR) / "tests/embed/data/bpe_clip.json", model / "tokenizer.json");
    std::ofstream(root / "model.py") << model_script;
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' {} 16", (root / "model.py").string(), model.string(), dim);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python3-onnx could not write the bench model");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Home& home() {
  static Home h;
  return h;
}

struct Library {
  HeadlessShell shell;
  App app{shell, 4};
  std::size_t rows = 0;
  double fill_seconds = 0, index_seconds = 0;
  bool indexed = false;

  explicit Library(std::size_t n) : rows(n) {
    auto conn = connect_store_blocking(app.state().store);
    if (!conn) throw std::runtime_error(conn.error());
    if (auto had = conn->store->has_table("library"); had && *had) (void)conn->store->drop_table("library");
    Schema schema{{text_field("video_id"), text_field("path"), text_field("name"), text_field("kind"), f64_field("t"),
                   f64_field("dur", true), text_field("thumb"), text_field("source_root"), f64_field("mtime"),
                   vector_field("vector", dim)}};
    Table table = *conn->store->create_table("library", schema);
    Rng rng;
    std::vector<float> centres(clusters * dim);
    for (auto& x : centres) x = rng.uniform();
    for (std::size_t c = 0; c < clusters; ++c) normalise(&centres[c * dim]);

    const auto t0 = std::chrono::steady_clock::now();
    constexpr std::size_t step = 4096;
    for (std::size_t at = 0; at < n; at += step) {
      const std::size_t count = std::min(step, n - at);
      TextColumn video_id, path, name, kind, thumb, root;
      F64Column t, dur, mtime;
      VectorColumn vec{dim, std::vector<float>(count * dim), {}};
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t row = at + i, clip = row / frames_per_clip, frame = row % frames_per_clip;
        const std::string folder = fmt::format("/lib/f{}", clip % folders);
        video_id.values.push_back(fmt::format("{:016x}", clip));
        path.values.push_back(fmt::format("{}/clip{}.mp4", folder, clip));
        name.values.push_back(fmt::format("clip{}.mp4", clip));
        kind.values.push_back("clip");
        thumb.values.push_back(fmt::format("/cache/thumbs/{}_{}.jpg", clip, frame));
        root.values.push_back(folder);
        t.values.push_back(static_cast<double>(frame) * 4.0);
        dur.values.push_back(64.0);
        mtime.values.push_back(0);
        // The frames of a clip lie around one centre, each a little off it.
        const float* centre = &centres[(clip % clusters) * dim];
        float* v = &vec.values[i * dim];
        for (std::uint32_t j = 0; j < dim; ++j) v[j] = centre[j] + 0.02f * rng.uniform();
        normalise(v);
      }
      auto batch = make_batch(schema, {std::move(video_id), std::move(path), std::move(name), std::move(kind),
                                       std::move(t), std::move(dur), std::move(thumb), std::move(root),
                                       std::move(mtime), std::move(vec)});
      if (!batch) throw std::runtime_error(batch.error());
      if (auto st = table.append(*batch); !st) throw std::runtime_error(st.error());
    }
    fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  void build_index() {
    if (indexed) return;
    auto conn = connect_store_blocking(app.state().store);
    const auto t0 = std::chrono::steady_clock::now();
    if (auto st = conn->store->open_table("library")->create_vector_index(); !st) throw std::runtime_error(st.error());
    index_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    indexed = true;
  }
};

std::unique_ptr<Library> current;

Library& library(std::size_t rows) {
  if (!current || current->rows != rows) {
    current.reset();
    home();
    current = std::make_unique<Library>(rows);
  }
  return *current;
}

const char* phrases[] = {"a red car at night", "green trees by the lake", "blue sky over the sea",
                         "a dog running on the beach", "city lights in the rain"};

void run_searches(benchmark::State& state, Library& lib, const json& folder) {
  // The first search loads the embedder and the vector matrix: not timed.
  if (auto warm = call_command(lib.app, "search", {{"query", "warm up"}, {"topK", 40}, {"folder", folder}}); !warm)
    state.SkipWithError(warm.error().c_str());
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto r = call_command(lib.app, "search", {{"query", phrases[i++ % 5]}, {"topK", 40}, {"folder", folder}});
    if (!r) state.SkipWithError(r.error().c_str());
    hits += r ? r->size() : 0;
  }
  state.counters["hits"] = i ? static_cast<double>(hits) / static_cast<double>(i) : 0;
  state.counters["fill_s"] = lib.fill_seconds;
}

void search_exact(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  run_searches(state, lib, nullptr);
}

void search_folder(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  run_searches(state, lib, "/lib/f3");
}

void search_index(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  lib.build_index();
  run_searches(state, lib, nullptr);
  state.counters["index_build_s"] = lib.index_seconds;
}

std::size_t max_rows() {
  const char* v = std::getenv("TOVIMAR_BENCH_MAX_ROWS");
  return v ? std::strtoull(v, nullptr, 10) : SIZE_MAX;
}

}  // namespace
}  // namespace tovimar

int main(int argc, char** argv) {
  using namespace tovimar;
  for (std::int64_t rows : {100'000, 1'000'000}) {
    if (static_cast<std::size_t>(rows) > max_rows()) continue;
    benchmark::RegisterBenchmark("search/exact", search_exact)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("search/folder", search_folder)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("search/index", search_index)->Arg(rows)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current.reset();
  return 0;
}
