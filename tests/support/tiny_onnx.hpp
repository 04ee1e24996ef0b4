#pragma once
// Tiny ONNX models for tests, written by Debian's python3-onnx (/usr/bin/python3).
// The body is Python that builds `model` (an onnx.ModelProto) with `onnx`, `helper`,
// `TensorProto`, `numpy_helper` and `np` in scope; the model is checked and saved to `out`.
//
//   make_tiny_onnx(dir / "scale.onnx", R"(
//   x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])
//   ...
//   model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
//   )");
#include <filesystem>
#include <string_view>

namespace tovimar::test {

// Aborts the test (gtest fatal failure) when Python fails; answers `out`.
std::filesystem::path make_tiny_onnx(const std::filesystem::path& out, std::string_view python_body);

}  // namespace tovimar::test
