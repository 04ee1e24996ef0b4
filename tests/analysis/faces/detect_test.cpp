// Face detection maths on hand-made inputs: the detector's input tensor, the
// decoding of its outputs, overlap suppression, alignment, crops and quality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/faces/face_detect.hpp"

namespace tovimar {
namespace {

RgbImage solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
  return img;
}

TEST(FaceDetect, DetectorTensorHoldsTheScaledFrameTopLeftAsBlueGreenRed) {
  // A landscape 1280 x 720 frame: s = 0.5, so the detector sees 640 x 360 in the top half.
  const RgbImage frame = solid(1280, 720, 10, 20, 30);
  const float s = detector_scale(frame.width, frame.height);
  EXPECT_FLOAT_EQ(s, 0.5f);
  const auto tensor = detector_tensor(frame, s);
  ASSERT_EQ(tensor.size(), 3u * 640 * 640);
  const std::size_t plane = 640 * 640;
  auto at = [&](int c, int x, int y) { return tensor[c * plane + static_cast<std::size_t>(y) * 640 + x]; };
  EXPECT_EQ(at(0, 0, 0), 30);    // blue first
  EXPECT_EQ(at(1, 639, 359), 20);
  EXPECT_EQ(at(2, 320, 100), 10);
  EXPECT_EQ(at(0, 0, 360), 0);   // below the picture: zeros
  EXPECT_EQ(at(2, 639, 639), 0);

  // A portrait frame fills the left part; a tiny one still gets one pixel.
  EXPECT_FLOAT_EQ(detector_scale(360, 720), 640.0f / 720);
  EXPECT_EQ(detector_tensor(solid(1, 1000, 255, 255, 255), detector_scale(1, 1000))[0], 255);
}

StrideOutputs one_anchor(int stride, std::size_t anchor, float cls, float obj, std::array<float, 4> bbox,
                         std::array<float, 10> kps) {
  const std::size_t n = static_cast<std::size_t>((640 / stride) * (640 / stride));
  StrideOutputs o{stride, std::vector<float>(n, 0), std::vector<float>(n, 0), std::vector<float>(n * 4, 0),
                  std::vector<float>(n * 10, 0)};
  o.cls[anchor] = cls;
  o.obj[anchor] = obj;
  std::copy(bbox.begin(), bbox.end(), o.bbox.begin() + static_cast<std::ptrdiff_t>(anchor * 4));
  std::copy(kps.begin(), kps.end(), o.kps.begin() + static_cast<std::ptrdiff_t>(anchor * 10));
  return o;
}

TEST(FaceDetect, DecodesAnchorsIntoFramePixels) {
  // Stride 16, grid of 40 columns: anchor 83 is column 3, row 2. At s = 0.5 every
  // detector pixel is two frame pixels.
  const auto o = one_anchor(16, 83, 0.9f, 1.0f, {0.5f, 0.25f, std::log(2.0f), 0.0f},
                            {0, 0, 1, 0, 0.5f, 0.5f, 0, 1, 1, 1});
  auto found = decode_detections({o}, 0.5f);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const FaceDetection& d = (*found)[0];
  EXPECT_NEAR(d.score, std::sqrt(0.9f), 1e-6);
  // centre (3.5 * 16, 2.25 * 16) = (56, 36); size (32, 16) in detector pixels.
  EXPECT_NEAR(d.box.x, (56 - 16) / 0.5f, 1e-4);
  EXPECT_NEAR(d.box.y, (36 - 8) / 0.5f, 1e-4);
  EXPECT_NEAR(d.box.w, 64, 1e-4);
  EXPECT_NEAR(d.box.h, 32, 1e-4);
  EXPECT_FLOAT_EQ(d.landmarks[0], 3 * 16 / 0.5f);
  EXPECT_FLOAT_EQ(d.landmarks[1], 2 * 16 / 0.5f);
  EXPECT_FLOAT_EQ(d.landmarks[4], 3.5f * 16 / 0.5f);
  EXPECT_FLOAT_EQ(d.landmarks[9], 3 * 16 / 0.5f);

  // Scores below 0.85 (after clamping to [0, 1]) and not-a-number are dropped.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float cls, obj;
    std::size_t found;
  } cases[] = {{0.8f, 0.8f, 0}, {0.86f, 0.86f, 1}, {2.0f, 0.7f, 0}, {2.0f, 0.73f, 1}, {nan, 1.0f, 0}, {-1, -1, 0}};
  for (const auto& c : cases) {
    auto r = decode_detections({one_anchor(32, 5, c.cls, c.obj, {}, {})}, 1.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.found) << c.cls << " x " << c.obj;
  }

  // An output shorter than its anchors is a model error.
  auto short_kps = one_anchor(8, 0, 1, 1, {}, {});
  short_kps.kps.pop_back();
  EXPECT_FALSE(decode_detections({short_kps}, 1.0f));
}

TEST(FaceDetect, SuppressesOverlapsOfThreeTenthsOrMore) {
  auto det = [](float x, float score) { return FaceDetection{Box{x, 0, 6.5f, 1}, {}, score}; };
  // Two 6.5 x 1 boxes 3.5 apart share 3 of 10: an overlap of exactly 0.3.
  const auto kept = suppress_overlaps({det(0, 0.9f), det(3.5f, 0.95f), det(100, 0.9f)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].score, 0.95f);  // best first
  EXPECT_FLOAT_EQ(kept[1].box.x, 100);    // the 0.9 at 0 overlapped the best by 0.3
  const auto apart = suppress_overlaps({det(0, 0.9f), det(3.6f, 0.9f)});
  EXPECT_EQ(apart.size(), 2u) << "an overlap just under 0.3 keeps both";
  EXPECT_FLOAT_EQ(apart[0].box.x, 0) << "equal scores keep their order";
  const auto with_nan = suppress_overlaps({det(0, std::nanf("")), det(50, 0.9f)});
  ASSERT_EQ(with_nan.size(), 2u);
  EXPECT_FLOAT_EQ(with_nan[0].score, 0.9f) << "not-a-number sorts last";
}

TEST(FaceDetect, AlignsLandmarksOntoTheTemplate) {
  // A 112 x 112 gradient whose landmarks are the template itself: the identity.
  RgbImage frame{112, 112, {}};
  for (int y = 0; y < 112; ++y)
    for (int x = 0; x < 112; ++x)
      frame.pixels.insert(frame.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7});
  std::array<float, 10> lm{};
  for (int j = 0; j < 5; ++j) lm[2 * j] = face_template[j][0], lm[2 * j + 1] = face_template[j][1];
  auto aligned = align_face(frame, lm);
  auto px = [&](int x, int y, int c) { return aligned[(static_cast<std::size_t>(y) * 112 + x) * 3 + c]; };
  EXPECT_NEAR(px(10, 20, 0), 10, 1e-3);
  EXPECT_NEAR(px(10, 20, 1), 20, 1e-3);
  EXPECT_NEAR(px(110, 50, 2), 7, 1e-3);

  // The same face 50 pixels further left: its left part falls outside the frame and stays black.
  for (int j = 0; j < 5; ++j) lm[2 * j] -= 50;
  aligned = align_face(frame, lm);
  EXPECT_EQ(px(10, 20, 0), 0);
  EXPECT_EQ(px(10, 20, 2), 0);
  EXPECT_NEAR(px(80, 20, 0), 30, 1e-3);
  for (int j = 0; j < 5; ++j) lm[2 * j] += 50;

  // Landmarks at twice the template's size: the face is sampled at twice the coordinates.
  RgbImage big{400, 400, {}};
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x)
      big.pixels.insert(big.pixels.end(), {static_cast<std::uint8_t>(x / 2), 0, static_cast<std::uint8_t>(y / 2)});
  for (float& v : lm) v *= 2;
  aligned = align_face(big, lm);
  EXPECT_NEAR(px(40, 60, 0), 40, 0.51);
  EXPECT_NEAR(px(40, 60, 2), 60, 0.51);

  // Landmarks all in one point: nothing to sample, all black.
  aligned = align_face(big, std::array<float, 10>{});
  for (float v : aligned) ASSERT_EQ(v, 0);
}

TEST(FaceDetect, CropsAreSquaresShiftedInsideTheImage) {
  struct Case {
    Box box;
    CropRect expected;
    const char* why;
  } cases[] = {
      {{500, 300, 100, 80}, {470, 260, 160, 160}, "1.6 times the larger side, centred on the box"},
      {{10, 20, 100, 100}, {0, 0, 160, 160}, "near the top-left corner: shifted inwards"},
      {{1250, 700, 50, 50}, {1200, 640, 80, 80}, "near the bottom-right corner: shifted inwards"},
      {{100, 100, 600, 600}, {40, 0, 720, 720}, "larger than the shorter side: the side is the shorter side"},
  };
  for (const auto& c : cases) {
    const CropRect r = crop_rect(c.box, 1280, 720);
    EXPECT_EQ(r.x, c.expected.x) << c.why;
    EXPECT_EQ(r.y, c.expected.y) << c.why;
    EXPECT_EQ(r.width, c.expected.width) << c.why;
    EXPECT_EQ(r.height, c.expected.height) << c.why;
  }
  const CropRect nan = crop_rect({std::nanf(""), 0, 60, 60}, 1280, 720);
  EXPECT_LE(nan.x + nan.width, 1280u);

  EXPECT_FLOAT_EQ(face_quality(400, 0.9f), 0.9f);
  EXPECT_FLOAT_EQ(face_quality(100, 0.9f), 0.45f);
  EXPECT_EQ(face_session_threads(0), 2);
  EXPECT_EQ(face_session_threads(1), 2);
  EXPECT_EQ(face_session_threads(6), 6);
  EXPECT_EQ(face_session_threads(64), 8);
}

}  // namespace
}  // namespace tovimar
