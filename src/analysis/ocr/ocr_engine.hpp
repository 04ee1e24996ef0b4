#pragma once
// Reading the text in one picture with the two on-screen-text models: a
// detector that answers a text-probability map ("det.onnx") and a line
// recogniser with CTC output ("rec.onnx"), both taking the input "x" and
// answering "fetch_name_0". Everything here blocks; the models are used by one
// caller at a time.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/ocr/ocr_geom.hpp"
#include "embedder/image_prep.hpp"
#include "inference/onnx_session.hpp"
#include "util/result.hpp"

namespace tovimar {

struct OcrModels {
  OnnxSession detector;
  OnnxSession recognizer;
  // Class number -> text: the blank, the recogniser's "character" metadata lines, " ".
  std::vector<std::string> characters;
};

// Time spent inside the two models, added up over calls (for measurements).
struct OcrModelTimes {
  std::chrono::nanoseconds detector{0};
  std::chrono::nanoseconds recognizer{0};
};

// Intra-op threads of each text-model session; more pictures at once come from
// more sessions side by side, which scales better than more threads in one.
inline constexpr unsigned ocr_session_threads = 2;

// CPU only with the memory arena, two intra-op threads that sleep when idle,
// graph optimisation level 3; the memory pattern (buffers planned once per input
// shape) only when the inputs keep their sizes.
Result<OnnxSession> build_ocr_session(const std::filesystem::path& model, bool inputs_repeat);

// Fails with "OCR model has no charset" when the recogniser lacks its character list.
Result<OcrModels> load_ocr_models(const std::filesystem::path& detector, const std::filesystem::path& recognizer);

// The text boxes of the picture in reading order.
Result<std::vector<TextBox>> detect_text_boxes(OcrModels& models, const RgbImage& image,
                                              OcrModelTimes* times = nullptr);

// The confident, non-blank lines of the boxes (trimmed), in the boxes' order.
Result<std::vector<std::string>> recognize_boxes(OcrModels& models, const RgbImage& image,
                                                 const std::vector<TextBox>& boxes, OcrModelTimes* times = nullptr);

// Detection then recognition; no boxes: no lines, and the recogniser does not run.
Result<std::vector<std::string>> ocr_engine(OcrModels& models, const RgbImage& image, OcrModelTimes* times = nullptr);

}  // namespace tovimar
