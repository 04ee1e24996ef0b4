/*
 * Builds the surroundings that a library benchmark measures in. Home points the whole process at a
 * throwaway folder and installs the model files there; Library then starts an App and fills its
 * table, dropping any "library" table already in the store that App opens. A Home therefore has to
 * be made before a Library and outlive it. The vectors come from one generator with a fixed seed,
 * drawn in row order, so a small table holds the same rows as the start of a larger one.
 */
#pragma once
// A temporary home with a small image/text model of 768 values installed as
// "siglip-b16" (text tower: an embedding lookup written with python3-onnx), and
// a library table of synthetic frame rows over it: 16 frames per clip, clips
// spread over 10 folders, the frames of a clip around one of 1000 centres.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/store.hpp"
#include "store/vector_matrix.hpp"
#include "synthetic.hpp"

namespace tovimar::bench {

namespace fs = std::filesystem;

// Shared by the generated model, the table's vector column and the synthetic vectors, which have
// to agree on the length.
constexpr std::uint32_t dim = 768;
constexpr std::size_t frames_per_clip = 16;
constexpr std::size_t folders = 10;
// Centres are reused beyond this many clips: clips 5 and 1005 lie around the same one.
constexpr std::size_t clusters = 1000;

// Takes the output folder, the vector length and the token count. The image model averages each of
// the three channels over 8x8 pixels and multiplies the three means by a 3 x dim matrix; the text
// model averages the embedding rows of its tokens, so token ids must stay below 1024. The fixed
// seed gives the same weights on every run.
inline constexpr const char* model_script = R"(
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

inline void normalise(float* v) { bench::normalise(v, dim); }

// HOME in a fresh temporary folder, with the model installed.
struct Home {
  fs::path root;
  // `name` becomes part of a folder name and of a quoted shell command, so it must hold no slash
  // or single quote.
  explicit Home(const std::string& name) {
    std::string templ = "/tmp/tovimar-bench-" + name + "-XXXXXX";
    // mkdtemp writes the final name over the X's, hence the writable string.
    root = ::mkdtemp(templ.data());
    ::setenv("HOME", root.c_str(), 1);
    // By the XDG convention these variables take precedence over the defaults under HOME, so left
    // set they could lead to the user's real folders.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(var);
    const fs::path model = *data_dir() / "models" / "siglip-b16";
    fs::create_directories(model);
    fs::copy_file(fs::path(TOVIMAR_SOURCE_DIR) / "tests/embedder/data/bpe_clip.json", model / "tokenizer.json");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python reads it.
    std::ofstream(root / "model.py") << model_script;
    // The 16 is the fixed token count of the text model's input, also written to config.json as
    // max_text_len.
    const std::string cmd =
        fmt::format("/usr/bin/python3 '{}' '{}' {} 16", (root / "model.py").string(), model.string(), dim);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python3-onnx could not write the bench model");
  }
  ~Home() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The thumbnail path of a clip's frame.
using ThumbName = std::function<std::string(std::size_t clip, std::size_t frame)>;

inline std::string cache_thumb(std::size_t clip, std::size_t frame) {
  return fmt::format("/cache/thumbs/{}_{}.jpg", clip, frame);
}

// The application over a library table of `n` synthetic rows.
struct Library {
  // Declared before `app`, which is constructed from it, and so destroyed after it.
  HeadlessShell shell;
  App app{shell, 4};
  std::size_t rows = 0;
  // Wall time of generating the rows as well as appending them; making the centres is left out.
  double fill_seconds = 0;

  // With `keep`, each row's vector is also appended to it (row ids from 1, as the table's).
  explicit Library(std::size_t n, const ThumbName& thumb_of = cache_thumb, VectorMatrix* keep = nullptr) : rows(n) {
    auto conn = app.state().store.connect_blocking();
    if (!conn) throw std::runtime_error(conn.error());
    if (auto had = conn->store->has_table("library"); had && *had) (void)conn->store->drop_table("library");
    // The columns given to make_batch below follow this order.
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
      // The last batch may be shorter: 10000 rows go in as 4096, 4096 and 1808.
      const std::size_t count = std::min(step, n - at);
      TextColumn video_id, path, name, kind, thumb, root;
      F64Column t, dur, mtime;
      VectorColumn vec{dim, std::vector<float>(count * dim), {}};
      for (std::size_t i = 0; i < count; ++i) {
        // Row 35 is frame 3 of clip 2: folder /lib/f2, t = 12 seconds.
        const std::size_t row = at + i, clip = row / frames_per_clip, frame = row % frames_per_clip;
        const std::string folder = fmt::format("/lib/f{}", clip % folders);
        video_id.values.push_back(fmt::format("{:016x}", clip));
        path.values.push_back(fmt::format("{}/clip{}.mp4", folder, clip));
        name.values.push_back(fmt::format("clip{}.mp4", clip));
        kind.values.push_back("clip");
        thumb.values.push_back(thumb_of(clip, frame));
        root.values.push_back(folder);
        t.values.push_back(static_cast<double>(frame) * 4.0);
        dur.values.push_back(64.0);
        mtime.values.push_back(0);
        // The frames of a clip lie around one centre, each a little off it.
        const float* centre = &centres[(clip % clusters) * dim];
        float* v = &vec.values[i * dim];
        // Over 768 values this noise has a length of about 0.32 against the centre's 1, so two
        // frames of a clip have a cosine similarity near 0.91.
        for (std::uint32_t j = 0; j < dim; ++j) v[j] = centre[j] + 0.02f * rng.uniform();
        normalise(v);
        if (keep) keep->push_back(static_cast<std::int64_t>(row) + 1, v);
      }
      auto batch = make_batch(schema, {std::move(video_id), std::move(path), std::move(name), std::move(kind),
                                       std::move(t), std::move(dur), std::move(thumb), std::move(root),
                                       std::move(mtime), std::move(vec)});
      if (!batch) throw std::runtime_error(batch.error());
      if (auto st = table.append(*batch); !st) throw std::runtime_error(st.error());
    }
    fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

// TOVIMAR_BENCH_MAX_ROWS caps the table sizes (for a quick run).
inline std::size_t max_rows() {
  const char* v = std::getenv("TOVIMAR_BENCH_MAX_ROWS");
  // Without the variable there is no cap; text that does not start with a number reads as 0.
  return v ? std::strtoull(v, nullptr, 10) : SIZE_MAX;
}

}  // namespace tovimar::bench
