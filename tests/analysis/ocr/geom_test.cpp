// The model-free arithmetic of reading on-screen text, as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/ocr/ocr_geom.hpp"
#include "analysis/ocr/ocr_pass.hpp"

namespace tovimar {
namespace {

TEST(OcrGeometry, DetectionInputSize) {
  struct Case {
    std::uint32_t w, h;
    PixelSize expected;
    const char* why;
  } cases[] = {
      {1000, 700, {992, 704}, "large enough: no scaling, sides rounded to multiples of 32"},
      {10, 10, {480, 480}, "tiny: enlarged 48 times"},
      {569, 320, {864, 480}, "a thumbnail: enlarged 1.5 times"},
      {4000, 1, {1920000, 480}, "a one-pixel strip keeps its proportions"},
  };
  for (const auto& c : cases) EXPECT_EQ(detection_input_size(c.w, c.h), c.expected) << c.why;
}

// A map of `w` x `h` filled with `background`, with `value` over the rectangle.
struct MapPicture {
  std::uint32_t w, h;
  std::vector<float> values;
  MapPicture(std::uint32_t w_, std::uint32_t h_, float background) : w(w_), h(h_), values(w_ * h_, background) {}
  // Returns the map itself so that several regions can be chained in one table entry. There is no
  // bounds check: the rectangle must lie inside the map.
  MapPicture& fill(std::uint32_t x, std::uint32_t y, std::uint32_t rw, std::uint32_t rh, float value) {
    for (std::uint32_t r = y; r < y + rh; ++r)
      for (std::uint32_t c = x; c < x + rw; ++c) values[r * w + c] = value;
    return *this;
  }
  // The picture size passed is the map size, so the boxes come back in map pixels without scaling.
  std::vector<TextBox> boxes() const { return boxes_from_probability_map(values, w, h, w, h); }
};

// The region's shape comes from the dilated mask, but its mean is taken over the original values,
// so the added pixels pull it down. A 20 x 5 block of ones on zero becomes 21 x 6 and scores 100 /
// 126 = 0.79, which is enough to be kept.
TEST(OcrGeometry, BoxesFromProbabilityMap) {
  struct Case {
    MapPicture map;
    std::size_t boxes;
    const char* why;
  } cases[] = {
      {MapPicture(60, 30, 0.1f), 0, "nothing above the threshold"},
      {MapPicture(60, 30, 0.1f).fill(5, 5, 39, 10, 0.3f), 0, "exactly 0.3 is off"},
      {MapPicture(60, 30, 0.1f).fill(5, 5, 39, 1, 0.9f), 0, "2 map pixels high after dilation: too thin"},
      // 3 x 2 pixels at 0.75 dilate to 4 x 3; the six added pixels hold 0.25: mean exactly 0.5.
      {MapPicture(20, 20, 0.25f).fill(5, 5, 3, 2, 0.75f), 1, "a mean of exactly 0.5 is kept"},
      {MapPicture(20, 20, 0.25f).fill(5, 5, 3, 2, 0.7498f), 0, "a mean just under 0.5 is dropped"},
      {MapPicture(80, 40, 0).fill(5, 5, 20, 5, 1).fill(40, 5, 20, 5, 1).fill(5, 25, 20, 5, 1), 3,
       "separate regions give separate boxes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.map.boxes().size(), c.boxes) << c.why;
}

TEST(OcrGeometry, BoxIsTheRegionGrownOnEverySide) {
  // 39 x 2 map pixels dilate to a region whose outline is 40 x 3: the rectangle is grown
  // by 40 * 3 * 1.6 / 86 on every side.
  auto boxes = MapPicture(80, 40, 0).fill(10, 10, 39, 2, 1).boxes();
  ASSERT_EQ(boxes.size(), 1u);
  const TextBox& b = boxes[0];
  // The growth is area times 1.6 divided by perimeter: 120 * 1.6 / 86 = 2.233. The outline from
  // (10, 10) to (50, 13) therefore becomes about (7.77, 7.77) to (52.23, 15.23), 44.465 by 7.465.
  const float delta = 40.0f * 3 * 1.6f / 86;
  EXPECT_NEAR(b.p[0].x, 10 - delta, 1e-4);
  EXPECT_NEAR(b.p[0].y, 10 - delta, 1e-4);
  EXPECT_NEAR(b.p[2].x, 50 + delta, 1e-4);
  EXPECT_NEAR(b.p[2].y, 13 + delta, 1e-4);
  EXPECT_NEAR(b.p[1].x - b.p[0].x, 44.465f, 1e-3);
  EXPECT_NEAR(b.p[3].y - b.p[0].y, 7.465f, 1e-3);
  EXPECT_FLOAT_EQ(b.p[1].y, b.p[0].y) << "p0 -> p1 runs along the line";

  // A vertical column: p0 at its top right, p1 at its bottom right.
  auto column = MapPicture(40, 80, 0).fill(10, 10, 5, 40, 1).boxes();
  ASSERT_EQ(column.size(), 1u);
  const TextBox& v = column[0];
  // For a column the corner order is turned by a quarter, so p0 to p1 still runs along the text,
  // downwards, and p3 lies to the left.
  EXPECT_GT(v.p[0].x, v.p[3].x);
  EXPECT_FLOAT_EQ(v.p[0].x, v.p[1].x);
  EXPECT_LT(v.p[0].y, v.p[1].y);

  // Map coordinates are scaled to the picture and clamped to its last pixel.
  MapPicture edge(40, 20, 0);
  edge.fill(0, 0, 20, 6, 1);
  // The picture is twice the map in both directions. The region is 21 x 7 after dilation and grows
  // by 147 * 1.6 / 56 = 4.2, so its left edge would be at -8.4 and is clamped to 0, while its
  // right edge lands at 25.2 * 2 = 50.4.
  auto scaled = boxes_from_probability_map(edge.values, 40, 20, 80, 40);
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(scaled[0].p[0].x, 0);
  EXPECT_EQ(scaled[0].p[0].y, 0);
  EXPECT_NEAR(scaled[0].p[2].x, (21 + (21.0f * 7 * 1.6f / 56)) * 2, 1e-3);
}

TEST(OcrGeometry, ReadingOrder) {
  // Upright boxes with p0 at the top left. The width is fixed because only the tops, heights and
  // left edges matter for the order.
  auto box = [](float x, float y, float h) {
    return TextBox{{Point2{x, y}, Point2{x + 30, y}, Point2{x + 30, y + h}, Point2{x, y + h}}};
  };
  struct Case {
    std::vector<TextBox> boxes;
    std::vector<float> xs;  // p0.x in the expected order
    const char* why;
  } cases[] = {
      {{box(100, 12, 20), box(10, 10, 20)}, {10, 100}, "tops 2 apart, under half the height: one line, left to right"},
      {{box(10, 20, 20), box(100, 10, 20)}, {100, 10}, "10 lower is half the height: a new line"},
      {{box(50, 40, 20), box(200, 0, 20), box(10, 41, 20), box(0, 3, 20)},
       {0, 200, 10, 50}, "two lines of two"},
      {{box(30, 5, 0.2f), box(10, 5.6f, 0.2f)}, {30, 10}, "height below 1 counts as 1"},
  };
  // The loop variable is not const because the boxes are sorted in place. Within a case each box
  // has its own x, so the x values alone show the resulting order.
  for (auto& c : cases) {
    order_for_reading(c.boxes);
    std::vector<float> xs;
    for (const auto& b : c.boxes) xs.push_back(b.p[0].x);
    EXPECT_EQ(xs, c.xs) << c.why;
  }
}

// A 4 x 3 picture whose red channel is 10 * x + 100 * y (green and blue 0).
RgbImage ramp() {
  RgbImage image{4, 3, std::vector<std::uint8_t>(36, 0)};
  // The largest value is 30 + 200 = 230, so nothing wraps in a byte, and each pixel has its own
  // value, which lets a sample reveal where it was taken.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image.pixels[(y * 4 + x) * 3] = static_cast<std::uint8_t>(10 * x + 100 * y);
  return image;
}

TEST(OcrGeometry, SampleCropPixel) {
  const RgbImage image = ramp();
  struct Case {
    float x, y;
    std::uint8_t red;
    const char* why;
  } cases[] = {
      {1, 1, 110, "on a pixel"},
      {1.5f, 1, 115, "half way across"},
      {1.25f, 1.5f, 163, "bilinear: 112.5 + 50, rounded half away from zero"},
      {3, 2, 230, "the last column and row use themselves twice"},
      {-5, 7, 200, "clamped to the picture"},
  };
  // With u and v both 0 the steps have no effect and the sample is taken at p0 itself. At (1.25,
  // 1.5) row 1 gives 112.5 and row 2 gives 212.5; half of each makes 162.5, stored as 163.
  for (const auto& c : cases)
    EXPECT_EQ(sample_crop_pixel(image, {c.x, c.y}, {1, 0}, {0, 1}, 0, 0)[0], c.red) << c.why;
  // u = 1 and v = 2 lead to x = 1 * 2 = 2 and y = 2 * 0.5 = 1, where the ramp holds 20 + 100.
  EXPECT_EQ(sample_crop_pixel(image, {0, 0}, {2, 0}, {0, 0.5f}, 1, 2)[0], 120) << "p0 + u * step_u + v * step_v";
}

TEST(OcrGeometry, CropOfABox) {
  auto box = [](float along, float across) {
    return TextBox{{Point2{0, 0}, Point2{along, 0}, Point2{along, across}, Point2{0, across}}};
  };
  // A single grey is enough, since this table only checks the crop sizes.
  const RgbImage big{200, 200, std::vector<std::uint8_t>(200 * 200 * 3, 7)};
  struct Case {
    TextBox box;
    int w, h;
    const char* why;
  } cases[] = {
      {box(100, 20), 100, 20, "an upright line"},
      {box(20, 60), 60, 20, "60 >= 1.5 * 20: turned"},
      {box(20, 29), 20, 29, "29 < 30: not turned"},
      {box(0.2f, 0.4f), 1, 1, "at least one pixel"},
  };
  for (const auto& c : cases) {
    const RgbImage crop = crop_text_box(big, c.box);
    EXPECT_EQ(crop.width, c.w) << c.why;
    EXPECT_EQ(crop.height, c.h) << c.why;
  }

  // A turned crop: row r samples u = wc0 - 1 - r + 0.5 along the line, column c samples
  // v = c + 0.5 across it.
  const RgbImage turned = crop_text_box(ramp(), TextBox{{Point2{0, 0}, Point2{1, 0}, Point2{1, 3}, Point2{0, 3}}});
  // The box is 1 along and 3 across, so it is turned into a crop 3 wide and 1 high. Its only row
  // has u = 0.5, and its columns have v = 0.5, 1.5 and 2.5.
  ASSERT_EQ(turned.width, 3);
  ASSERT_EQ(turned.height, 1);
  EXPECT_EQ(turned.pixels[0], 55) << "(0.5, 0.5)";
  EXPECT_EQ(turned.pixels[2 * 3], 205) << "(0.5, 2.5), the row clamped to the last";
}

TEST(OcrGeometry, BgrPlanes) {
  const RgbImage image{2, 1, {0, 255, 51, 255, 0, 0}};
  // Two RGB pixels, (0, 255, 51) and (255, 0, 0). The target is larger than the picture and
  // prefilled with 9, so any write into the padding would be seen.
  std::vector<float> values(3 * 6, 9.0f);  // planes of 2 x 3, row stride 3
  // 6 is the distance between planes and 3 the distance between rows. Blue starts at 0, green at 6
  // and red at 12, and a byte v becomes v / 127.5 - 1, so 51 gives -0.6.
  fill_bgr_planes(image, values, 6, 3);
  const float g = 255 / 127.5f - 1, b = 51 / 127.5f - 1;
  EXPECT_EQ(values, (std::vector<float>{b, -1, 9, 9, 9, 9, g, -1, 9, 9, 9, 9, -1, 1, 9, 9, 9, 9}));
}

TEST(OcrGeometry, RecognitionBatches) {
  {
    const float ratios[] = {5};
    auto batches = plan_recognition_batches(ratios);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].width, 320u) << "never narrower than 320";
    // A crop is scaled to height 48, so ratio 5 gives 240 columns; the remaining 80 of the batch
    // are padding.
    EXPECT_EQ(batches[0].crop_widths, std::vector<std::uint32_t>{240});
  }
  {
    const float ratios[] = {1, 50, 0.001f};
    auto batches = plan_recognition_batches(ratios);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].width, 2400u);
    EXPECT_EQ(batches[0].crops, (std::vector<std::size_t>{2, 0, 1}));
    // The widths follow the order of crops, not of the input. Ratio 0.001 would give 0.048 columns
    // and is raised to 1.
    EXPECT_EQ(batches[0].crop_widths, (std::vector<std::uint32_t>{1, 48, 2400}));
  }
  {
    const float ratios[] = {3, 1, 9, 2, 4, 5, 2, std::numeric_limits<float>::quiet_NaN()};
    auto batches = plan_recognition_batches(ratios);
    ASSERT_EQ(batches.size(), 2u) << "six of the smallest ratio, then the rest";
    // crops holds indices into the input, sorted by ratio, which lets the caller put results back
    // in place. Equal ratios keep their input order: 3 comes before 6.
    EXPECT_EQ(batches[0].crops, (std::vector<std::size_t>{1, 3, 6, 0, 4, 5}));
    EXPECT_EQ(batches[0].width, 320u);
    EXPECT_EQ(batches[1].crops, (std::vector<std::size_t>{2, 7}));
    // The width comes from ratio 9 alone: 9 * 48 = 432. The NaN entry is sorted last.
    EXPECT_EQ(batches[1].width, 432u) << "a NaN ratio does not widen the batch";
    EXPECT_EQ(batches[1].crop_widths[1], 1u) << "a NaN ratio gets one column";
  }
}

TEST(OcrGeometry, CtcGreedyDecode) {
  const std::vector<std::string> chars = character_list("a\nb\nc\nd\ne\nf\n");  // classes 0..7, 7 is " "
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One-hot steps of 9 classes (class 8 lies outside the list).
  auto steps = [](std::vector<std::pair<int, float>> best) {
    // The rows are laid end to end, one row of 9 scores per step, which is the flat layout the
    // decoder takes.
    std::vector<float> scores;
    for (auto [k, s] : best) {
      std::vector<float> row(9, 0.0f);
      row[static_cast<std::size_t>(k)] = s;
      scores.insert(scores.end(), row.begin(), row.end());
    }
    return scores;
  };
  struct Case {
    std::vector<float> scores;
    std::string text;
    float confidence;
    const char* why;
  } cases[] = {
      {steps({{0, 1}, {5, 0.8f}, {5, 0.9f}, {0, 1}, {5, 0.6f}, {7, 0.7f}, {7, 0.5f}}), "ee ", 0.7f,
       "repeats merge, the blank separates, the last class is a space"},
      {steps({{2, 1}, {8, 1}, {2, 0.5f}}), "bb", 0.75f, "a class beyond the list is not emitted but breaks a repeat"},
      {steps({{0, 1}, {0, 1}}), "", 0.0f, "only blanks"},
      {{nan, 0.2f, 0.1f, 0, 0, 0, 0, 0, 0}, "a", 0.2f, "NaN never wins"},
      {{nan, nan, nan, nan, nan, nan, nan, nan, nan}, "", 0.0f, "no number: the blank"},
  };
  // The confidence is the mean over emitted characters, and a merged repeat counts with the score
  // of its first step. In the first case that is (0.8 + 0.6 + 0.7) / 3 = 0.7; the 0.9 and the 0.5
  // do not enter.
  for (const auto& c : cases) {
    auto line = ctc_greedy_decode(c.scores, c.scores.size() / 9, 9, chars);
    EXPECT_EQ(line.text, c.text) << c.why;
    EXPECT_FLOAT_EQ(line.confidence, c.confidence) << c.why;
  }
}

TEST(OcrGeometry, CharacterListAndKeptLines) {
  EXPECT_EQ(character_list("x\ny\n"), (std::vector<std::string>{"", "x", "y", " "}));
  // The empty line stays as an entry, because a character's position is its class number and
  // dropping one would shift those after it. Carriage returns are removed.
  EXPECT_EQ(character_list("x\r\n\ny"), (std::vector<std::string>{"", "x", "", "y", " "}));
  EXPECT_EQ(character_list(""), (std::vector<std::string>{"", " "}));

  // A line needs a confidence of at least 0.5 and some text after trimming. "24" falls just short,
  // and the third line is blank despite its 0.9. The ideographic space U+3000 is trimmed too.
  const std::vector<DecodedLine> lines = {{"  OPEN ", 0.5f}, {"24", 0.4999f}, {"   ", 0.9f}, {"\u3000店\u3000", 0.9f}};
  EXPECT_EQ(kept_lines(lines), (std::vector<std::string>{"OPEN", "店"}));
  // Joining does not filter, so "24" appears here.
  EXPECT_EQ(join_frame_lines({"OPEN", "24", "HOURS"}), "OPEN \u00B7 24 \u00B7 HOURS");
  EXPECT_EQ(join_frame_lines({}), "");
}

}  // namespace
}  // namespace tovimar
