#pragma once
// Tiny text models and pictures for the on-screen-text tests.
//
// The tiny detector marks every pixel that is not white as text (probability 1,
// white 0). The tiny recogniser reads a crop in steps of 4 columns: a step whose
// darkest pixel is black is the character "A", one whose darkest pixel is pure
// blue is "B", a white step is the blank. It only accepts batches 320 pixels wide,
// so a line longer than about 6.7 times its height makes it fail.
#include <filesystem>
#include <string>
#include <vector>

#include "embedder/image_prep.hpp"

namespace tovimar::test {

struct TinyOcrModels {
  std::filesystem::path detector;
  std::filesystem::path recognizer;
};

// Written once per test process; `with_charset` false leaves out the character list.
const TinyOcrModels& tiny_ocr_models(bool with_charset = true);

// Copies them in as the downloaded "ocr-ppocrv6-tiny" model.
void install_tiny_ocr_models();

struct Rect {
  int x, y, w, h;
  std::array<std::uint8_t, 3> rgb;
};
inline constexpr std::array<std::uint8_t, 3> black{0, 0, 0};
inline constexpr std::array<std::uint8_t, 3> blue{0, 0, 255};

// A white picture with filled rectangles.
RgbImage picture(int width, int height, const std::vector<Rect>& rects);
// The same written as a PNG file.
std::filesystem::path write_picture(const std::filesystem::path& out, int width, int height,
                                    const std::vector<Rect>& rects);

}  // namespace tovimar::test
