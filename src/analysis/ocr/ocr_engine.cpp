/*
 * Runs the detector and the recogniser over one picture and turns their raw tensors into lines of
 * text. The picture is resized and written as colour planes, the detector's map becomes ordered
 * boxes, and the boxes are cropped, batched, recognised and decoded. Both models go through
 * `run_single`, while the geometry and decoding come from the helpers in `ocr_geom`. Output shapes
 * and sizes are checked before values are read, and a failure in either model ends the whole call
 * with an error.
 */
#include "analysis/ocr/ocr_engine.hpp"

#include <fmt/format.h>

#include "inference/exit_guard.hpp"

namespace tovimar {

namespace {

const std::string model_input = "x";
const std::string model_output = "fetch_name_0";

// Feeds one tensor to a model and hands back its only requested output, making sure it is float so
// that callers may read it as such.
Result<Tensor> run_single(OnnxSession& session, Tensor input, std::chrono::nanoseconds* spent) {
  std::vector<std::pair<std::string, Tensor>> inputs;
  inputs.emplace_back(model_input, std::move(input));
  const auto started = std::chrono::steady_clock::now();
  auto ran = session.run(inputs, {model_output});
  // Added before the result is unwrapped, so a failed run counts towards the time too.
  if (spent) *spent += std::chrono::steady_clock::now() - started;
  auto outputs = TRY(std::move(ran));
  if (outputs.empty()) return fail(fmt::format("the model gave no `{}` output", model_output));
  if (outputs[0].type != TensorType::float32)
    return fail(fmt::format("the model's `{}` output is not 32-bit float", model_output));
  return std::move(outputs[0]);
}

// A negative or zero dimension becomes 0 instead of wrapping to a huge size. The caller must have
// checked that the shape has an entry `i`.
std::size_t dimension(const Tensor& t, std::size_t i) {
  return t.shape[i] > 0 ? static_cast<std::size_t>(t.shape[i]) : 0;
}

}  // namespace

Result<OnnxSession> build_ocr_session(const std::filesystem::path& model, bool inputs_repeat) {
  SessionSettings settings;
  settings.intra_op_threads = static_cast<int>(ocr_session_threads);
  settings.cpu_memory_arena = true;
  settings.memory_pattern = inputs_repeat;
  settings.allow_spinning = false;
  return open_session_file(model, settings);
}

Result<OcrModels> load_ocr_models(const std::filesystem::path& detector, const std::filesystem::path& recognizer) {
  // The recogniser's batches change width with their crops; the detector sees
  // one input size per thumbnail size.
  auto rec = TRY(build_ocr_session(recognizer, /*inputs_repeat=*/false));
  // The character list is checked before the detector is opened, so a recogniser without one fails
  // early.
  auto charset = rec.custom_metadata("character");
  if (!charset || !*charset) return fail("OCR model has no charset");
  auto characters = character_list(**charset);
  auto det = TRY(build_ocr_session(detector, /*inputs_repeat=*/true));
  install_exit_guard();
  return OcrModels{std::move(det), std::move(rec), std::move(characters)};
}

Result<std::vector<TextBox>> detect_text_boxes(OcrModels& models, const RgbImage& image, OcrModelTimes* times) {
  // Also keeps a zero side away from the scale division in `detection_input_size`.
  if (image.width <= 0 || image.height <= 0) return std::vector<TextBox>{};
  const auto w = static_cast<std::uint32_t>(image.width), h = static_cast<std::uint32_t>(image.height);
  const PixelSize input = detection_input_size(w, h);
  // Width and height are stretched separately, so the proportions may shift a little; the boxes
  // are scaled back per axis as well.
  const RgbImage resized = resize_triangle(image, static_cast<int>(input.width), static_cast<int>(input.height));
  const std::size_t plane = static_cast<std::size_t>(input.width) * input.height;
  std::vector<float> values(3 * plane, 0.0f);
  fill_bgr_planes(resized, values, plane, input.width);
  auto map = TRY(run_single(models.detector,
                            Tensor::from<float>({1, 3, static_cast<std::int64_t>(input.height), static_cast<std::int64_t>(input.width)},
                                                std::span<const float>(values)),
                            times ? &times->detector : nullptr));
  if (map.shape.size() < 4) return fail(fmt::format("text detector output has {} dimensions, expected 4", map.shape.size()));
  // The map's own height and width are used, so it need not have the size of the detector's input.
  const std::size_t hm = dimension(map, 2), wm = dimension(map, 3);
  const auto probabilities = map.values<float>();
  if (probabilities.size() < hm * wm)
    return fail(fmt::format("text detector output holds {} values, expected {}", probabilities.size(), hm * wm));
  // Passing the original `w` and `h` makes the boxes come back in picture coordinates, ready for
  // cropping from the unresized image.
  auto boxes = boxes_from_probability_map(probabilities, static_cast<std::uint32_t>(wm),
                                          static_cast<std::uint32_t>(hm), w, h);
  order_for_reading(boxes);
  return boxes;
}

Result<std::vector<std::string>> recognize_boxes(OcrModels& models, const RgbImage& image,
                                                 const std::vector<TextBox>& boxes, OcrModelTimes* times) {
  std::vector<RgbImage> crops;
  std::vector<float> ratios;
  for (const auto& box : boxes) {
    crops.push_back(crop_text_box(image, box));
    ratios.push_back(crop_aspect_ratio(static_cast<std::uint32_t>(crops.back().width),
                                       static_cast<std::uint32_t>(crops.back().height)));
  }
  // One slot per box: batches are sorted by shape, and writing through the crop index restores the
  // boxes' order.
  std::vector<DecodedLine> lines(boxes.size());
  constexpr std::size_t height = recognition_height;
  for (const auto& batch : plan_recognition_batches(ratios)) {
    // One crop's share of the batch, three planes of 48 rows; at width 320 that is 3 * 48 * 320 =
    // 46080 floats.
    const std::size_t n = batch.crops.size(), width = batch.width, slot = 3 * height * width;
    std::vector<float> values(n * slot, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
      const RgbImage resized =
          resize_triangle(crops[batch.crops[j]], static_cast<int>(batch.crop_widths[j]), static_cast<int>(height));
      // The stride is the batch width, so a narrower crop fills the left of its rows and the zeros
      // to its right remain as padding.
      fill_bgr_planes(resized, std::span<float>(values).subspan(j * slot, slot), height * width, width);
    }
    auto out = TRY(run_single(models.recognizer,
                              Tensor::from<float>({static_cast<std::int64_t>(n), 3, static_cast<std::int64_t>(height),
                                                   static_cast<std::int64_t>(width)},
                                                  std::span<const float>(values)),
                              times ? &times->recognizer : nullptr));
    if (out.shape.size() < 3)
      return fail(fmt::format("text recogniser output has {} dimensions, expected 3", out.shape.size()));
    const std::size_t steps = dimension(out, 1), classes = dimension(out, 2);
    const auto scores = out.values<float>();
    if (scores.size() < n * steps * classes)
      return fail(fmt::format("text recogniser output holds {} values, expected {}", scores.size(), n * steps * classes));
    // The scores of crop `j` start at `j * steps * classes`; the size check above keeps these
    // slices in range.
    for (std::size_t j = 0; j < n; ++j)
      lines[batch.crops[j]] =
          ctc_greedy_decode(scores.subspan(j * steps * classes, steps * classes), steps, classes, models.characters);
  }
  // May return fewer lines than there were boxes, so a line's index does not identify its box.
  return kept_lines(lines);
}

Result<std::vector<std::string>> ocr_engine(OcrModels& models, const RgbImage& image, OcrModelTimes* times) {
  auto boxes = TRY(detect_text_boxes(models, image, times));
  if (boxes.empty()) return std::vector<std::string>{};
  return recognize_boxes(models, image, boxes, times);
}

}  // namespace tovimar
