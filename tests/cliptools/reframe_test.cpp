// Reframing by person tracking: the ratio arithmetic, smoothing and thinning as
// tables, then whole commands over generated clips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/dispatcher.hpp"
#include "cliptools/cliptools_fixture.hpp"
#include "cliptools/reframe.hpp"
#include "editing/crop_filter.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

TEST(Reframe, TargetRatio) {
  struct Case {
    const char* aspect;
    double ratio;
  } cases[] = {{"1:1", 1},          {"9:16", 0.5625},   {"16:9", 16.0 / 9}, {"4:5", 0.8},       {"1.5:1", 1.5},
               {"+3:2", 1.5},       {"abc", 16.0 / 9},  {"16", 16.0 / 9},   {"0:1", 16.0 / 9},  {"-9:16", 16.0 / 9},
               {"16 : 9", 16.0 / 9}, {"inf:inf", 16.0 / 9}, {"2:3:4", 16.0 / 9}, {"", 16.0 / 9}};
  // A ratio needs two positive finite numbers around a single colon, and other text gives 16:9. So
  // "2:3:4" is not read as 2:3, and "inf:inf" does not become NaN. A leading plus sign is allowed.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(target_ratio(c.aspect), c.ratio) << c.aspect;
}

TEST(Reframe, CropFractionsAndCentre) {
  struct Case {
    double source, target;
    CropFractions crop;
  } cases[] = {
      {16.0 / 9, 0.5625, {0.31640625, 1}},
      {0.5625, 16.0 / 9, {1, 0.31640625}},
      {16.0 / 9, 1.7778, {1, 1}},
      {16.0 / 9, 100, {1, 0.05}},
      {16.0 / 9, 1, {0.5625, 1}},
  };
  for (const auto& c : cases) {
    // One side is cut and the other stays 1. Going from 16:9 to 9:16 keeps 0.5625 / 1.7778 =
    // 0.3164 of the width. A target of 1.7778 is close enough to 16:9 to mean no crop, and the
    // extreme target of 100 would leave 0.018 of the height but is held at 0.05.
    const CropFractions got = crop_fractions(c.source, c.target);
    EXPECT_DOUBLE_EQ(got.w, c.crop.w) << c.source << " -> " << c.target;
    EXPECT_DOUBLE_EQ(got.h, c.crop.h) << c.source << " -> " << c.target;
  }
  // The centre stays half a crop away from either edge: 0.31640625 / 2 = 0.158203125 on the left
  // and 1 less that, 0.841796875, on the right.
  EXPECT_DOUBLE_EQ(clamp_center(0.99, 0.31640625), 0.841796875);
  EXPECT_DOUBLE_EQ(clamp_center(-1, 0.31640625), 0.158203125);
  EXPECT_DOUBLE_EQ(clamp_center(0.9, 1), 0.5) << "an uncropped side stays centred";
  // NaN ends at the lower bound, half the crop, and does not spread into the keyframes.
  EXPECT_DOUBLE_EQ(clamp_center(std::numeric_limits<double>::quiet_NaN(), 0.5), 0.25);
}

TEST(Reframe, SmoothingAndThinning) {
  struct Case {
    std::vector<double> in, out;
  } cases[] = {
      {{0.5, 0.9}, {0.5, 0.63}},
      {{0.5, 0.55}, {0.5, 0.5}},
      {{0.5, 0.3}, {0.5, 0.43}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The first value is kept. From 0.5, a target 0.4 away moves the track by 0.13, one 0.2 away
    // on the other side by 0.07, and one 0.05 away not at all.
    const auto got = smooth_track(c.in);
    // ASSERT, because the loop below indexes the expected values by the result's size.
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-12);
  }

  std::vector<ReframeKey> still;
  for (int i = 0; i < 5; ++i) still.push_back({0.2 * i, 0.5 + 0.001 * i, 0.5});
  auto thinned = thin_keyframes(still);
  ASSERT_EQ(thinned.size(), 2u) << "points that never move by 0.004: the first and the last";
  EXPECT_DOUBLE_EQ(thinned.back().t, 0.8);

  std::vector<ReframeKey> moving;
  // At 0.001 a step, the 0.004 threshold alone would keep roughly one point in four, about 150 of
  // 600. The 120 below is therefore an upper limit on the number of keyframes.
  for (int i = 0; i < 600; ++i) moving.push_back({0.2 * i, 0.2 + 0.001 * i, 0.5});
  thinned = thin_keyframes(moving);
  EXPECT_EQ(thinned.size(), 120u);
  EXPECT_DOUBLE_EQ(thinned.front().t, 0);
  EXPECT_DOUBLE_EQ(thinned.back().t, 0.2 * 599);
  // Times must strictly increase, so the last point, which is kept in any case, may not appear
  // twice.
  for (std::size_t i = 1; i < thinned.size(); ++i) EXPECT_GT(thinned[i].t, thinned[i - 1].t);
}

TEST(Reframe, RequestForms) {
  // The object form ignores unknown keys and fills in a missing mode and offsets. The JSON name
  // offsetY maps to offset_y.
  auto obj = read_json<ReframeRequest>(json{{"path", "/a.mp4"}, {"start", 1}, {"end", 2}, {"aspect", "9:16"},
                                            {"offsetY", -0.5}, {"other", true}});
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->mode, "auto");
  EXPECT_EQ(obj->offset, 0);
  EXPECT_EQ(obj->offset_y, -0.5);
  // The array form goes by position: path, start, end, aspect, mode, offset, vertical offset. The
  // first four are required, so three values are refused, and so are eight.
  auto arr = read_json<ReframeRequest>(json::array({"/a.mp4", 1, 2, "1:1", "lock", 0.5}));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->mode, "lock");
  EXPECT_EQ(arr->offset, 0.5);
  EXPECT_FALSE(read_json<ReframeRequest>(json::array({"/a.mp4", 1, 2})));
  EXPECT_FALSE(read_json<ReframeRequest>(json::array({"/a.mp4", 1, 2, "1:1", "auto", 0, 0, 7})));
}

class ReframeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    media = test::make_temp_dir("media");
    square = test::make_moving_square_clip(media / "square.mp4", 3).string();
  }
  Result<json> reframe(json req) { return call_command(app, "reframe_clip", {{"req", std::move(req)}}); }
  // Counts since the fixture was set up, so a second command adds to the first one's number.
  std::size_t progress_events() { return shell.events_named("reframe-progress").size(); }

  HeadlessShell shell;
  App app{shell};
  fs::path media;
  std::string square;
};

TEST_F(ReframeCommand, FollowsTheSubjectWithACropTheRenderAccepts) {
  test::install_person_detector();
  // Two seconds sampled every 0.2 s give 10 frames, at 0.5 to 2.3 s of the source. The square's
  // centre goes from pixel 170 to 530, or 0.27 to 0.83 of the width, which stays within the limits
  // checked below.
  auto r = reframe({{"path", square}, {"start", 0.5}, {"end", 2.5}, {"aspect", "9:16"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "auto");
  EXPECT_EQ((*r)["frames"], 10);
  EXPECT_EQ((*r)["tracked"], 10);
  EXPECT_DOUBLE_EQ((*r)["crop_w"].get<double>(), 0.31640625);
  EXPECT_EQ((*r)["crop_h"], 1.0);
  EXPECT_EQ(progress_events(), 7u);

  ClipReframe clip_reframe;
  double last_cx = 0;
  for (const auto& k : (*r)["keyframes"]) {
    ReframeKey key{k["t"].get<double>(), k["cx"].get<double>(), k["cy"].get<double>()};
    // The crop keeps the full height, so the vertical centre cannot leave the middle.
    EXPECT_EQ(key.cy, 0.5);
    EXPECT_GE(key.cx, 0.158203125);
    EXPECT_LE(key.cx, 0.841796875);
    EXPECT_GE(key.cx, last_cx) << "the square moves right";
    last_cx = key.cx;
    clip_reframe.keyframes.push_back(key);
  }
  ASSERT_GE(clip_reframe.keyframes.size(), 3u);
  EXPECT_EQ(clip_reframe.keyframes.front().t, 0);
  // Keyframe times count from the start of the range, so the last sample at 2.3 s is 1.8.
  EXPECT_NEAR(clip_reframe.keyframes.back().t, 1.8, 1e-9);
  EXPECT_GT(last_cx, clip_reframe.keyframes.front().cx + 0.2);
  clip_reframe.crop_w = (*r)["crop_w"].get<double>();
  clip_reframe.crop_h = (*r)["crop_h"].get<double>();
  auto window = crop_window(clip_reframe, 640, 360);
  ASSERT_TRUE(window);
  // 0.31640625 * 640 is 202.5, which comes out as 202.
  EXPECT_EQ(window->width, 202);
  EXPECT_EQ(window->height, 360);
  EXPECT_GT(window->x.size(), 2u);
  EXPECT_FALSE(crop_filter_text(*window, FrameSize{1080, 1920}, 30).empty());

  // Locked: two keyframes at the mean of the tracked centres; the cached track is reused.
  auto locked = reframe({{"path", square}, {"start", 0.5}, {"end", 2.5}, {"aspect", "9:16"}, {"mode", "lock"}});
  ASSERT_TRUE(locked) << locked.error();
  // Still 7, the count after the first call: the second run sent no progress of its own.
  EXPECT_EQ(progress_events(), 7u);
  ASSERT_EQ((*locked)["keyframes"].size(), 2u);
  EXPECT_EQ((*locked)["keyframes"][0]["t"], 0.0);
  EXPECT_NEAR((*locked)["keyframes"][1]["t"].get<double>(), 1.8, 1e-9);
  // The samples from 0.5 to 2.3 s average 1.4 s. The square's centre is then at 20 + 50 + 200 *
  // 1.4 = 350 pixels, 0.547 of the width.
  EXPECT_NEAR((*locked)["keyframes"][0]["cx"].get<double>(), (70 + 200 * 1.4) / 640.0, 0.05);
}

TEST_F(ReframeCommand, NoCropNoModelAndErrors) {
  // 1.7778 counts as the clip's own 16:9, so the answer is an empty track and a full-size crop.
  auto same = reframe({{"path", square}, {"start", 0}, {"end", 1}, {"aspect", "1.7778:1"}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, (json{{"keyframes", json::array()}, {"crop_w", 1.0}, {"crop_h", 1.0}, {"source", "none"},
                         {"frames", 0}, {"tracked", 0}}));

  // No detector: centred, nudged fully right, kept inside the frame.
  auto centred = reframe({{"path", square}, {"start", 2}, {"end", 1}, {"aspect", "9:16"}, {"offset", 3}});
  ASSERT_TRUE(centred) << centred.error();
  EXPECT_EQ((*centred)["source"], "center");
  EXPECT_EQ((*centred)["frames"], 2);
  EXPECT_EQ((*centred)["tracked"], 0);
  EXPECT_EQ((*centred)["keyframes"], json::parse(R"([{"t":0.0,"cx":0.841796875,"cy":0.5},{"t":0.1,"cx":0.841796875,"cy":0.5}])"));
  // Zero, as neither call above ran a detector.
  EXPECT_EQ(progress_events(), 0u);

  auto missing = reframe({{"path", (media / "gone.mp4").string()}, {"start", 0}, {"end", 1}, {"aspect", "9:16"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "源文件不存在");
  // With just a path, the request fails while its arguments are read, before the command looks at
  // the clip.
  auto bad = call_command(app, "reframe_clip", {{"req", {{"path", square}}}});
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix, so the detail after it is free to vary.
  EXPECT_EQ(bad.error().rfind("invalid args `req` for command `reframe_clip`", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace tovimar
