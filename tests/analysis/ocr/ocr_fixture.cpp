/*
 * Produces the small ONNX models and the rectangle pictures that the text-reading tests run on.
 * Each model pair is built from the Python snippets below on first request, then kept for the rest
 * of the process and handed out by reference. The pair without a character list takes its detector
 * from the other pair, so asking for it builds both. Pictures are drawn in memory as RGB, and the
 * file writer converts that same drawing, so the two forms show the same pixels.
 */
#include "analysis/ocr/ocr_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/base_dirs.hpp"
#include "support/test_env.hpp"
#include "support/tiny_onnx.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

namespace {

// Probability 1 where the darkest channel is below white: (1 - min(x)) / 2.
constexpr const char* detector_body = R"(
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "h", "w"])
y = helper.make_tensor_value_info("fetch_name_0", TensorProto.FLOAT, [1, 1, "h", "w"])
one = numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")
half = numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half")
nodes = [
    helper.make_node("ReduceMin", ["x"], ["darkest"], axes=[1], keepdims=1),
    helper.make_node("Sub", ["one", "darkest"], ["inverted"]),
    helper.make_node("Mul", ["inverted", "half"], ["fetch_name_0"]),
]
graph = helper.make_graph(nodes, "det", [x], [y], [one, half])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)";

// Per step of 4 columns, m = the largest of -x per channel (B, G, R planes):
// blank = 0.5, "A" = mB, "B" = mG - mB - 1 (so a character wins only above 0.5).
constexpr const char* recognizer_body = R"(
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 48, "w"])
y = helper.make_tensor_value_info("fetch_name_0", TensorProto.FLOAT, ["n", "t", 3])
weights = numpy_helper.from_array(np.array([[0, 1, -1], [0, 0, 1], [0, 0, 0]], dtype=np.float32), "weights")
bias = numpy_helper.from_array(np.array([0.5, 0, -1], dtype=np.float32), "bias")
steps = numpy_helper.from_array(np.array([-1, 3, 80], dtype=np.int64), "steps")
nodes = [
    helper.make_node("Neg", ["x"], ["negated"]),
    helper.make_node("MaxPool", ["negated"], ["pooled"], kernel_shape=[48, 4], strides=[48, 4]),
    helper.make_node("Reshape", ["pooled", "steps"], ["columns"]),
    helper.make_node("Transpose", ["columns"], ["by_step"], perm=[0, 2, 1]),
    helper.make_node("MatMul", ["by_step", "weights"], ["scored"]),
    helper.make_node("Add", ["scored", "bias"], ["fetch_name_0"]),
]
graph = helper.make_graph(nodes, "rec", [x], [y], [weights, bias, steps])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)";

// The static is filled by a lambda that runs on the first call only, so later calls reuse the same
// two files.
const TinyOcrModels& models_with_charset() {
  static const TinyOcrModels models = [] {
    const fs::path dir = make_temp_dir("tiny-ocr");
    TinyOcrModels m{dir / "det.onnx", dir / "rec.onnx"};
    make_tiny_onnx(m.detector, detector_body);
    // The extra line is appended at the end because it needs the `model` variable that the body
    // assigns last. The doubled backslashes leave \n for Python to turn into line breaks, so the
    // stored list is A and B on separate lines.
    make_tiny_onnx(m.recognizer, std::string(recognizer_body) +
                                     "helper.set_model_props(model, {\"character\": \"A\\nB\\n\"})\n");
    return m;
  }();
  return models;
}

const TinyOcrModels& models_without_charset() {
  static const TinyOcrModels models = [] {
    const fs::path dir = make_temp_dir("tiny-ocr-plain");
    TinyOcrModels m{dir / "det.onnx", dir / "rec.onnx"};
    // Sharing the detector leaves the character list as the only difference between the pairs, so
    // a loading error points to it.
    fs::copy_file(models_with_charset().detector, m.detector);
    make_tiny_onnx(m.recognizer, recognizer_body);
    return m;
  }();
  return models;
}

}  // namespace

const TinyOcrModels& tiny_ocr_models(bool with_charset) {
  return with_charset ? models_with_charset() : models_without_charset();
}

void install_tiny_ocr_models() {
  const fs::path dir = *data_dir() / "models" / "ocr-ppocrv6-tiny";
  fs::create_directories(dir);
  // Overwriting lets several tests in one process install the models again; without it the second
  // copy would throw.
  fs::copy_file(tiny_ocr_models().detector, dir / "det.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(tiny_ocr_models().recognizer, dir / "rec.onnx", fs::copy_options::overwrite_existing);
}

RgbImage picture(int width, int height, const std::vector<Rect>& rects) {
  // 255 in every channel makes the background white, which the detector scores as 0. The cast
  // comes first so that the product is computed in std::size_t rather than int.
  RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, 255)};
  // Later rectangles paint over earlier ones. Nothing is clipped, so each must lie fully inside
  // the picture.
  for (const auto& r : rects)
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x)
        std::copy(r.rgb.begin(), r.rgb.end(), image.pixels.begin() + (static_cast<std::ptrdiff_t>(y) * width + x) * 3);
  return image;
}

fs::path write_picture(const fs::path& out, int width, int height, const std::vector<Rect>& rects) {
  const RgbImage image = picture(width, height, rects);
  cv::Mat bgr(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* px = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      // OpenCV stores pixels as blue, green, red, so the channels are swapped. Without this a blue
      // bar would be saved as red and no longer read as "B".
      bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(px[2], px[1], px[0]);
    }
  fs::create_directories(out.parent_path());
  // A failed write is recorded without stopping, since the fatal ASSERT form cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(cv::imwrite(out.string(), bgr)) << out;
  return out;
}

}  // namespace tovimar::test
