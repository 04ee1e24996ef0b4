// Reading pictures with the two text models: tiny models the test writes, and
// copies of the real detection and recognition models adapted at test time.
#include <gtest/gtest.h>

#include "analysis/ocr/ocr_engine.hpp"
#include "analysis/ocr/ocr_fixture.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::black;
using test::blue;

OcrModels load_tiny() {
  const auto& files = test::tiny_ocr_models();
  auto models = load_ocr_models(files.detector, files.recognizer);
  EXPECT_TRUE(models) << models.error();
  return std::move(*models);
}

TEST(OcrEngine, ReadsLinesInReadingOrder) {
  OcrModels models = load_tiny();
  EXPECT_EQ(models.characters, (std::vector<std::string>{"", "A", "B", " "}));

  // Two boxes on the first line (the blue one a little lower), one on the second.
  const RgbImage image = test::picture(400, 200, {{200, 45, 100, 20, blue}, {40, 40, 100, 20, black},
                                                  {40, 120, 100, 20, black}});
  OcrModelTimes times;
  auto lines = ocr_engine(models, image, &times);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_GT(times.recognizer.count(), 0);

  // Nothing on screen: no lines, and the recogniser is not run.
  OcrModelTimes blank_times;
  auto blank = ocr_engine(models, test::picture(120, 80, {}), &blank_times);
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_TRUE(blank->empty());
  EXPECT_GT(blank_times.detector.count(), 0);
  EXPECT_EQ(blank_times.recognizer.count(), 0);

  // A model failure is the reading's error, not an empty answer (the tiny recogniser
  // refuses a line this long).
  auto failed = ocr_engine(models, test::picture(600, 100, {{20, 40, 500, 20, black}}));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST(OcrEngine, LoadingErrors) {
  const auto& plain = test::tiny_ocr_models(false);
  auto no_charset = load_ocr_models(plain.detector, plain.recognizer);
  ASSERT_FALSE(no_charset);
  EXPECT_EQ(no_charset.error(), "OCR model has no charset");

  const fs::path missing = test::make_temp_dir("no-models") / "det.onnx";
  auto no_detector = load_ocr_models(missing, test::tiny_ocr_models().recognizer);
  ASSERT_FALSE(no_detector);
  EXPECT_EQ(no_detector.error(), "File at `" + missing.string() + "` does not exist");
}

}  // namespace
}  // namespace tovimar
