#pragma once
// What the model benches share: the wall and processor time of cost.hpp, and
// real-sized stand-in models written at bench time with random weights
// (python3-onnx), kept under the temporary folder for later runs.
//
// The image tower stand-in has the shapes of a ViT-B/16 image encoder: 16-pixel
// patches of a 224-pixel picture (196 tokens of 768 values), 12 pre-norm layers
// of 12-head attention and a 3072-wide MLP, mean pooling and a 768-wide
// projection; input `pixel_values` [n, 3, 224, 224], output `image_embeds` [n, 768].
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cost.hpp"

namespace tovimar::bench {

namespace fs = std::filesystem;

// The before, after and floor work's milliseconds per unit (wall and CPU) and
// after over floor, as the bench's counters.
inline void count_per_unit(benchmark::State& state, const Cost& before, const Cost& after, const Cost& floor,
                           double units) {
  state.counters["before_ms"] = 1e3 * before.wall / units;
  state.counters["before_cpu_ms"] = 1e3 * before.cpu / units;
  state.counters["after_ms"] = 1e3 * after.wall / units;
  state.counters["after_cpu_ms"] = 1e3 * after.cpu / units;
  state.counters["floor_ms"] = 1e3 * floor.wall / units;
  state.counters["floor_cpu_ms"] = 1e3 * floor.cpu / units;
  state.counters["after_over_floor"] = after.wall / floor.wall;
}

// A count from the environment (at least 1), or `fallback`.
inline int env_count(const char* name, int fallback) {
  const char* n = std::getenv(name);
  return n ? std::max(1, std::atoi(n)) : fallback;
}

// Points HOME and the XDG folders under `root`, so the program's files go there.
inline void use_home_under(const fs::path& root) {
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "home/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home/config").c_str(), 1);
}

inline constexpr const char* vit_b16_script = R"(
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper
rng = np.random.default_rng(16)
D, H, L, M, P = 768, 12, 12, 3072, 16
T = (224 // P) ** 2
inits, nodes = [], []
def w(name, *shape, scale=0.02):
    inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
    return name
def c(name, values, dtype=np.int64):
    inits.append(numpy_helper.from_array(np.array(values, dtype=dtype), name))
    return name
def n(op, ins, outs, **kw):
    nodes.append(helper.make_node(op, ins, outs, **kw))
    return outs[0]
ones = c("ones", np.ones(D), np.float32)
zeros = c("zeros", np.zeros(D), np.float32)
x = n("Conv", ["pixel_values", w("patch_w", D, 3, P, P), w("patch_b", D)], ["patches"], kernel_shape=[P, P], strides=[P, P])
x = n("Reshape", [x, c("s_tokens", [0, D, T])], ["flat"])
x = n("Transpose", [x], ["tokens"], perm=[0, 2, 1])
x = n("Add", [x, w("pos", 1, T, D)], ["h0"])
for i in range(L):
    a = n("LayerNormalization", [x, ones, zeros], [f"ln1_{i}"], axis=-1)
    qkv = n("Add", [n("MatMul", [a, w(f"qkv_w{i}", D, 3 * D)], [f"qkv_m{i}"]), w(f"qkv_b{i}", 3 * D)], [f"qkv{i}"])
    qkv = n("Reshape", [qkv, c(f"s_qkv{i}", [0, T, 3, H, D // H])], [f"qkv_r{i}"])
    qkv = n("Transpose", [qkv], [f"qkv_t{i}"], perm=[2, 0, 3, 1, 4])
    q, k, v = f"q{i}", f"k{i}", f"v{i}"
    n("Split", [qkv, c(f"split{i}", [1, 1, 1])], [q + "5", k + "5", v + "5"], axis=0)
    for t in (q, k, v):
        n("Squeeze", [t + "5", c(f"{t}_ax", [0])], [t])
    kt = n("Transpose", [k], [f"kt{i}"], perm=[0, 1, 3, 2])
    s = n("Mul", [n("MatMul", [q, kt], [f"qk{i}"]), c(f"scale{i}", 0.125, np.float32)], [f"qks{i}"])
    p = n("Softmax", [s], [f"p{i}"], axis=-1)
    o = n("MatMul", [p, v], [f"o{i}"])
    o = n("Transpose", [o], [f"ot{i}"], perm=[0, 2, 1, 3])
    o = n("Reshape", [o, c(f"s_o{i}", [0, T, D])], [f"or{i}"])
    o = n("Add", [n("MatMul", [o, w(f"proj_w{i}", D, D)], [f"pm{i}"]), w(f"proj_b{i}", D)], [f"po{i}"])
    x = n("Add", [x, o], [f"h{i}a"])
    m = n("LayerNormalization", [x, ones, zeros], [f"ln2_{i}"], axis=-1)
    m = n("Add", [n("MatMul", [m, w(f"fc1_w{i}", D, M)], [f"f1m{i}"]), w(f"fc1_b{i}", M)], [f"f1{i}"])
    e = n("Erf", [n("Div", [m, c(f"sq2{i}", 1.4142135, np.float32)], [f"gd{i}"])], [f"ge{i}"])
    g = n("Mul", [n("Mul", [m, n("Add", [e, c(f"one{i}", 1.0, np.float32)], [f"ga{i}"])], [f"gm{i}"]),
                  c(f"half{i}", 0.5, np.float32)], [f"g{i}"])
    m = n("Add", [n("MatMul", [g, w(f"fc2_w{i}", M, D)], [f"f2m{i}"]), w(f"fc2_b{i}", D)], [f"f2{i}"])
    x = n("Add", [x, m], [f"h{i + 1}"])
x = n("LayerNormalization", [x, ones, zeros], ["ln_f"], axis=-1)
x = n("ReduceMean", [x], ["pooled"], axes=[1], keepdims=0)
n("MatMul", [x, w("head", D, D)], ["image_embeds"])
graph = helper.make_graph(nodes, "vit_b16", [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, 224, 224])],
                          [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["n", D])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.save(model, sys.argv[1])
)";

// The ViT-B/16 stand-in at `dir`/vision.onnx, written on first use; false when python3-onnx failed.
inline bool write_vit_b16(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path model = dir / "vision.onnx";
  if (fs::exists(model) && fs::file_size(model) > 300'000'000) return true;
  { std::ofstream(dir / "make_vit.py") << vit_b16_script; }
  const std::string cmd = "/usr/bin/python3 '" + (dir / "make_vit.py").string() + "' '" + model.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// A text tower to go beside the image stand-in (768 values, the mean of token
// rows; the benches embed no text) at `file`; false when python3-onnx failed.
inline bool write_wide_text_tower(const fs::path& file) {
  static constexpr const char* script = R"(
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper
e = numpy_helper.from_array(np.ones((1024, 768), dtype=np.float32), "e")
x = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 6])
y = helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 768])
g = helper.make_graph([helper.make_node("Gather", ["e", "input_ids"], ["g"], axis=0),
                       helper.make_node("ReduceMean", ["g"], ["text_embeds"], axes=[1], keepdims=0)],
                      "text", [x], [y], [e])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]); m.ir_version = 8
onnx.save(m, sys.argv[1])
)";
  const fs::path maker = file.parent_path() / "make_text_tower.py";
  { std::ofstream(maker) << script; }
  return std::system(("/usr/bin/python3 '" + maker.string() + "' '" + file.string() + "'").c_str()) == 0;
}

// The face models' stand-ins, in the shapes the faces pass loads. The detector
// (yunet.onnx, about 63,000 weights, 0.26 MB) takes `input` [1, 3, 640, 640]:
// a 3x3 stem of stride 2, depthwise-separable blocks down to strides 8, 16 and
// 32 of 64 channels, a top-down sum between them and per stride a block and
// 1x1 heads, `cls_S` and `obj_S` [1, n, 1] (sigmoid), `bbox_S` [1, n, 4] and
// `kps_S` [1, n, 10]; its scores are biased far below the detection floor, so
// it finds no face. The recogniser (sface.onnx, ResNet class: a 3x3 stem and
// residual pairs of 3x3 convolutions at 64, 128, 256 and 512 channels, two, two,
// two and one of them, down to 7x7, about 9.7 million weights, 38.6 MB) takes
// `data` [1, 3, 112, 112] and answers `fc1` [1, 128].
inline constexpr const char* face_models_script = R"(
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper
rng = np.random.default_rng(112)
def graph_parts():
    inits, nodes = [], []
    count = [0]
    def fresh(stem):
        count[0] += 1
        return f"{stem}{count[0]}"
    def w(shape, fan_in, gain=1.0):
        name = fresh("w")
        values = rng.standard_normal(shape) * np.sqrt(2.0 / fan_in) * gain
        inits.append(numpy_helper.from_array(values.astype(np.float32), name))
        return name
    def const(values, dtype=np.float32):
        name = fresh("c")
        inits.append(numpy_helper.from_array(np.array(values, dtype=dtype), name))
        return name
    def n(op, ins, **kw):
        out = fresh(op.lower())
        nodes.append(helper.make_node(op, ins, [out], **kw))
        return out
    def conv(x, cin, cout, k, stride=1, group=1, act="relu", bias=0.0, gain=1.0):
        y = n("Conv", [x, w((cout, cin // group, k, k), cin // group * k * k, gain), const(np.full(cout, bias))],
              kernel_shape=[k, k], strides=[stride, stride], pads=[k // 2] * 4, group=group)
        if act == "relu": return n("Relu", [y])
        if act == "prelu": return n("PRelu", [y, const(np.full((cout, 1, 1), 0.25))])
        return y
    return inits, nodes, n, conv, const

def save(nodes, inits, name, inputs, outputs, path):
    g = helper.make_graph(nodes, name, inputs, outputs, inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.save(m, path)

def detector(path):
    inits, nodes, n, conv, const = graph_parts()
    def dwsep(x, cin, cout):
        return conv(conv(x, cin, cin, 3, group=cin, act=None), cin, cout, 1)
    pool = lambda x: n("MaxPool", [x], kernel_shape=[2, 2], strides=[2, 2])
    x = conv("input", 3, 16, 3, stride=2)
    x = pool(dwsep(x, 16, 16))
    x = dwsep(dwsep(x, 16, 64), 64, 64)
    levels = []
    for _ in range(3):
        x = dwsep(dwsep(pool(x), 64, 64), 64, 64)
        levels.append(x)
    up = lambda x: n("Resize", [x, "", const([1, 1, 2, 2])], mode="nearest")
    p5 = levels[2]
    p4 = dwsep(n("Add", [levels[1], up(p5)]), 64, 64)
    p3 = dwsep(n("Add", [levels[0], up(p4)]), 64, 64)
    outputs = []
    for stride, f in ((8, p3), (16, p4), (32, p5)):
        h = dwsep(f, 64, 64)
        for kind, ch in (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10)):
            # cls and obj, of zero weights, sit far below the score floor: the detector finds no face.
            y = conv(h, 64, ch, 1, act=None, bias=-10.0 if ch == 1 else 0.0, gain=0.0 if ch == 1 else 1.0)
            if ch == 1: y = n("Sigmoid", [y])
            y = n("Reshape", [y, const([1, ch, -1], np.int64)])
            nodes.append(helper.make_node("Transpose", [y], [f"{kind}_{stride}"], perm=[0, 2, 1]))
            outputs.append(helper.make_tensor_value_info(f"{kind}_{stride}", TensorProto.FLOAT, [1, (640 // stride) ** 2, ch]))
    save(nodes, inits, "detector", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])],
         outputs, path)

def recogniser(path):
    inits, nodes, n, conv, const = graph_parts()
    x = conv("data", 3, 64, 3, act="prelu")
    cin = 64
    for width, blocks in ((64, 2), (128, 2), (256, 2), (512, 1)):
        for b in range(blocks):
            stride = 2 if b == 0 else 1
            y = conv(conv(x, cin, width, 3, act="prelu"), width, width, 3, stride=stride, act=None)
            short = x if stride == 1 and cin == width else conv(x, cin, width, 1, stride=stride, act=None)
            x = n("Add", [y, short])
            cin = width
    x = n("Flatten", [x])
    fc = "fc_w"
    inits.append(numpy_helper.from_array((rng.standard_normal((512 * 7 * 7, 128)) * 0.01).astype(np.float32), fc))
    nodes.append(helper.make_node("MatMul", [x, fc], ["fc1"]))
    save(nodes, inits, "recogniser", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
         [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 128])], path)

detector(sys.argv[1] + "/yunet.onnx")
recogniser(sys.argv[1] + "/sface.onnx")
)";

// The face stand-ins at `dir`/yunet.onnx and `dir`/sface.onnx, written on first
// use; false when python3-onnx failed.
inline bool write_face_standins(const fs::path& dir) {
  fs::create_directories(dir);
  if (fs::exists(dir / "complete-2")) return true;
  { std::ofstream(dir / "make_faces.py") << face_models_script; }
  const std::string cmd = "/usr/bin/python3 '" + (dir / "make_faces.py").string() + "' '" + dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ofstream(dir / "complete-2") << "1";
  return true;
}

// A whisper model in the shapes of "base" (6 encoder and 6 decoder layers of
// width 512, 8 heads, 448 text positions; 148 MB of ggml) with random weights,
// written by the speech tests' tiny-model script with its sizes raised: its
// decoder still says one made-up word per 30-second window and stops, so the
// encoder runs in full and the decoder only a few steps a window.
inline constexpr const char* whisper_base_script = R"(
import importlib.util
import sys
spec = importlib.util.spec_from_file_location("tiny_whisper", sys.argv[1])
tiny = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tiny)
tiny.N_STATE, tiny.N_HEAD, tiny.N_LAYER, tiny.N_TEXT_CTX = 512, 8, 6, 448
sys.argv = [sys.argv[0], sys.argv[2]]
tiny.main()
)";

// The whisper "base" stand-in at `file`, written on first use; false when python3 failed.
inline bool write_whisper_base(const fs::path& file) {
  if (fs::exists(file) && fs::file_size(file) > 140'000'000) return true;
  fs::create_directories(file.parent_path());
  const fs::path maker = file.parent_path() / "make_whisper_base.py";
  { std::ofstream(maker) << whisper_base_script; }
  const std::string cmd = "/usr/bin/python3 '" + maker.string() + "' '" TOVIMAR_SOURCE_DIR
                          "/tests/analysis/speech/make_tiny_whisper.py' '" + file.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace tovimar::bench
