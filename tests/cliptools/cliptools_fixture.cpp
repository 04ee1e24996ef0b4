/*
 * Builds two small ONNX models from Python text and copies them to where the app keeps downloaded
 * models, and renders a clip for the detector to follow. The graphs do plain arithmetic on the
 * pixels, so a test can work out the expected result by hand. Each model is built once in a
 * temporary folder, and the install functions copy it into the current data directory.
 */
#include "cliptools/cliptools_fixture.hpp"

#include <gtest/gtest.h>

#include "platform/base_dirs.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "support/tiny_onnx.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

namespace {

// Planes are BGR, so plane 2 less plane 1 is red minus green: a pure red cell scores 1, a
// half-covered one 0.5, black or white 0. Pooling by 32 turns 416 x 416 into 13 x 13 = 169 cells,
// which follow the 3380 zero rows of the finer strides (52 x 52 + 26 x 26). Multiplying objectness
// by zero gives a column of the right shape from which the constant ones are made. The zero width
// and height are logarithms in YOLOX, so they mean one cell.
constexpr const char* detector_body = R"(
x = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 416, 416])
y = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3549, 6])
inits = [
    numpy_helper.from_array(np.array([2], dtype=np.int64), "red_plane"),
    numpy_helper.from_array(np.array([1], dtype=np.int64), "green_plane"),
    numpy_helper.from_array(np.array(1 / 255, dtype=np.float32), "per_byte"),
    numpy_helper.from_array(np.array([1, 169, 1], dtype=np.int64), "rows"),
    numpy_helper.from_array(np.array(0, dtype=np.float32), "zero"),
    numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half"),
    numpy_helper.from_array(np.array(1, dtype=np.float32), "one"),
    numpy_helper.from_array(np.zeros([1, 3380, 6], dtype=np.float32), "fine_rows"),
]
nodes = [
    helper.make_node("Gather", ["images", "red_plane"], ["red"], axis=1),
    helper.make_node("Gather", ["images", "green_plane"], ["green"], axis=1),
    helper.make_node("Sub", ["red", "green"], ["redness_bytes"]),
    helper.make_node("Mul", ["redness_bytes", "per_byte"], ["redness"]),
    helper.make_node("AveragePool", ["redness"], ["cells"], kernel_shape=[32, 32], strides=[32, 32]),
    helper.make_node("Reshape", ["cells", "rows"], ["objectness"]),
    helper.make_node("Mul", ["objectness", "zero"], ["nothing"]),
    helper.make_node("Add", ["nothing", "half"], ["centre"]),
    helper.make_node("Add", ["nothing", "one"], ["person"]),
    helper.make_node("Concat", ["centre", "centre", "nothing", "nothing", "objectness", "person"], ["coarse_rows"], axis=2),
    helper.make_node("Concat", ["fine_rows", "coarse_rows"], ["output"], axis=1),
]
graph = helper.make_graph(nodes, "yolox", [x], [y], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)";

// Where spreads the one-channel mask over the three colours. Height and width are symbolic, so
// frames of different sizes fit, and the 128 is what the erase test compares with.
constexpr const char* inpainter_body = R"(
image = helper.make_tensor_value_info("image", TensorProto.UINT8, [1, 3, "h", "w"])
mask = helper.make_tensor_value_info("mask", TensorProto.UINT8, [1, 1, "h", "w"])
result = helper.make_tensor_value_info("result", TensorProto.UINT8, [1, 3, "h", "w"])
inits = [
    numpy_helper.from_array(np.array(0, dtype=np.uint8), "hole"),
    numpy_helper.from_array(np.array(128, dtype=np.uint8), "grey"),
]
nodes = [
    helper.make_node("Equal", ["mask", "hole"], ["fill"]),
    helper.make_node("Where", ["fill", "grey", "image"], ["result"]),
]
graph = helper.make_graph(nodes, "migan", [image, mask], [result], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)";

void install(const fs::path& model, const std::string& id, const std::string& name) {
  const fs::path dir = *data_dir() / "models" / id;
  fs::create_directories(dir);
  // Without overwrite_existing, copy_file throws when the model is already installed.
  fs::copy_file(model, dir / name, fs::copy_options::overwrite_existing);
}

}  // namespace

const fs::path& red_person_detector() {
  // A local static, so the script runs at the first call and later calls return the same path.
  // Removing the installed copy leaves this one in place for the next install.
  static const fs::path model = make_tiny_onnx(make_temp_dir("yolox") / "yolox.onnx", detector_body);
  return model;
}

const fs::path& grey_inpainter() {
  static const fs::path model = make_tiny_onnx(make_temp_dir("migan") / "migan.onnx", inpainter_body);
  return model;
}

void install_person_detector() { install(red_person_detector(), "yolox", "yolox.onnx"); }
void install_inpainter() { install(grey_inpainter(), "migan", "migan.onnx"); }

fs::path make_moving_square_clip(const fs::path& out, double seconds) {
  fs::create_directories(out.parent_path());
  const std::string d = std::to_string(seconds);
  // The square spans rows 130 to 230, centred on 180, half the height. Its right edge meets the
  // frame's at 2.6 s (20 + 200 * 2.6 + 100 = 640), and after that it slides out of view, so
  // measure before then.
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=640x360:r=10:d=" + d, "-f", "lavfi", "-i",
              "color=c=red:s=100x100:r=10:d=" + d, "-filter_complex", "[0][1]overlay=x='20+t*200':y=130",
              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
  return out;
}

}  // namespace tovimar::test
