// Person detection and the subject track: decoding and suppression as tables,
// then the whole track over a generated clip with a synthetic detector.
#include <gtest/gtest.h>

#include <cmath>

#include "cliptools/cliptools_fixture.hpp"
#include "cliptools/subject_track.hpp"
#include "platform/base_dirs.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/atomic_file.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Grid points run stride by stride, row by row within a stride, and the first size argument is the
// height. That order matters because decoding pairs output row n with grid point n.
TEST(SubjectTrack, GridAndLetterbox) {
  // 416 / 8, / 16 and / 32 give 52, 26 and 13 points a side: 2704 + 676 + 169 = 3549.
  EXPECT_EQ(detector_grid(416, 416).size(), 3549u);
  // Height 16 and width 40 give 2 rows of 5 points at stride 8 and 1 row of 2 at stride 16,
  // because 40 / 16 is cut to 2. Stride 32 does not fit into a height of 16 and adds nothing.
  const auto small = detector_grid(16, 40);  // strides 8 and 16 only
  ASSERT_EQ(small.size(), 2u * 5 + 1 * 2);
  // With 5 columns, index 5 is the first point of the second row. Swapped sizes would make 2
  // columns, and gy would be 2 here.
  EXPECT_EQ(small[5].gy, 1u);
  EXPECT_EQ(small.back().stride, 16u);

  // A 20 x 10 frame into 8 x 8: scaled by 0.4 to 8 x 4 in the top-left corner.
  RgbImage frame{20, 10, {}};
  for (int i = 0; i < 200; ++i) frame.pixels.insert(frame.pixels.end(), {10, 20, 30});
  const DetectorInput in = letterbox_for_detector(frame, 8, 8);
  EXPECT_DOUBLE_EQ(in.scale, 0.4);
  EXPECT_EQ(in.values[0], 30) << "plane 0 is blue";
  // Values are stored plane by plane, 64 for each 8 x 8 colour plane. This index is plane 1, row
  // 3, column 7, the bottom right corner of the 8 x 4 picture.
  EXPECT_EQ(in.values[64 + 3 * 8 + 7], 20) << "green, last row of the picture";
  EXPECT_EQ(in.values[128 + 4 * 8], 114) << "below the picture";
}

// One output row per grid point of a 32 x 32 input (16 + 4 + 1 points).
std::vector<float> output_with(std::size_t row, std::vector<float> values, std::size_t columns = 7) {
  // The rows left at zero have objectness 0, so they are never detections and a test sees only the
  // row it fills.
  std::vector<float> out(21 * columns, 0.0f);
  std::copy(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(row * columns));
  return out;
}

// A row holds x, y, log width, log height and objectness, then one score per class. A detection's
// score is objectness times its best class score.
TEST(SubjectTrack, DecodingDetections) {
  const auto grid = detector_grid(32, 32);
  ASSERT_EQ(grid.size(), 21u);
  struct Case {
    std::vector<float> output;
    std::size_t found;
    const char* why;
  } cases[] = {
      {output_with(5, {0.5, 0.5, 0, 0, 0.6f, 0.5f, 0}), 0, "0.6 x 0.5 = 0.30 is under 0.35"},
      {output_with(5, {0.5, 0.5, 0, 0, 0.6f, 0.6f, 0}), 1, "0.6 x 0.6 = 0.36 is kept"},
      {output_with(5, {0.5, 0.5, 0, 0, 0.04f, 1, 1}), 0, "objectness under 0.05"},
      {output_with(5, {0.5, 0.5, 0, 0, 1, 0, -1}), 0, "no class above 0: score 0"},
      {std::vector<float>(21 * 7 + 1, 1.0f), 0, "not a multiple of the grid"},
      {std::vector<float>(21 * 5, 1.0f), 0, "fewer than 6 values per row"},
      {{}, 0, "empty"},
  };
  // Malformed output gives an empty list, not an error: 148 values do not divide by 21 points, and
  // 5 values per row leave no room for a class.
  for (const auto& c : cases) EXPECT_EQ(decode_detections(c.output, grid, 32, 32, 1).size(), c.found) << c.why;

  // Row 5 is (gx 1, gy 1) of stride 8; the frame was 64 x 32 scaled by 0.5.
  auto found = decode_detections(output_with(5, {0.5, 0.25, std::log(2.0f), 0, 0.9f, 0.2f, 0.8f}), grid, 64, 32, 0.5);
  ASSERT_EQ(found.size(), 1u);
  // (1 + 0.5) * 8 = 12 detector pixels, / 0.5 = 24 frame pixels, / 64 = 0.375. The 32 here is the
  // frame width already multiplied by the scale.
  EXPECT_DOUBLE_EQ(found[0].cx, 1.5 * 8 / 32);
  EXPECT_DOUBLE_EQ(found[0].cy, 1.25 * 8 / 16);
  // Sizes are exponentials times the stride: exp(log 2) * 8 = 16 detector pixels, 32 in the frame,
  // half of its width. A raw 0 for the height means exactly one stride.
  EXPECT_NEAR(found[0].w, 2.0 * 8 / 32, 1e-6);
  EXPECT_DOUBLE_EQ(found[0].h, 8.0 / 16);
  // Class scores are 0.2 and 0.8, so the second class wins and the score is 0.9 * 0.8 = 0.72.
  EXPECT_EQ(found[0].label, 1u);
  EXPECT_NEAR(found[0].score, 0.72, 1e-6);
}

TEST(SubjectTrack, SuppressionAndSubjectPoint) {
  const ScoredBox a{0.5, 0.5, 0.2, 0.2, 0.9, 0};
  const ScoredBox overlapping{0.5, 0.525, 0.2, 0.2 * 0.8, 0.8, 0};  // IoU about 0.76 with a
  ScoredBox other_label = overlapping;
  other_label.label = 3;
  const ScoredBox apart{0.1, 0.1, 0.1, 0.1, 0.95, 0};
  // The result does not depend on input order: the weaker box comes first here, yet the box
  // scoring 0.9 is the one that stays.
  EXPECT_EQ(suppress_overlaps({overlapping, a}, 0.5).size(), 1u);
  EXPECT_EQ(suppress_overlaps({overlapping, a}, 0.5)[0].score, 0.9);
  EXPECT_EQ(suppress_overlaps({a, other_label}, 0.5).size(), 2u) << "different classes do not suppress";
  EXPECT_EQ(suppress_overlaps({a, apart}, 0.5)[0].score, 0.95) << "best first";

  // Two people of equal score, one with twice the area: a 2:1 weighted centre,
  // each lifted by 8 % of its height.
  const ScoredBox big{0.2, 0.5, 0.2, 0.4, 0.7, 0}, little{0.8, 0.5, 0.2, 0.2, 0.7, 0};
  // The weights follow area: 0.08 against 0.04 at equal score. That puts cx at (2 * 0.2 + 0.8) / 3
  // = 0.4, nearer to the big box.
  const RoiSample p = subject_point({big, little}, 1.2);
  EXPECT_DOUBLE_EQ(p.t, 1.2);
  EXPECT_NEAR(p.cx, (2 * 0.2 + 0.8) / 3, 1e-12);
  // Each box is lifted by its own height before averaging: 0.468 and 0.484 give about 0.473.
  EXPECT_NEAR(p.cy, (2 * (0.5 - 0.08 * 0.4) + (0.5 - 0.08 * 0.2)) / 3, 1e-12);
  EXPECT_DOUBLE_EQ(p.conf, 0.7);

  // Label 0 is the person class. Without one, a single best box is taken instead of an average,
  // and cy stays 0.4, where lifting would give 0.36.
  const ScoredBox dog{0.3, 0.6, 0.1, 0.5, 0.6, 16}, cat{0.7, 0.4, 0.1, 0.5, 0.6, 15};
  EXPECT_EQ(subject_point({dog, cat}, 0), (RoiSample{0, 0.7, 0.4, 0.6})) << "no person: the later of equal bests, not lifted";
  // With no boxes the point is the frame centre, and confidence 0 tells it apart from a real
  // detection.
  EXPECT_EQ(subject_point({}, 0), (RoiSample{0, 0.5, 0.5, 0}));
}

TEST(SubjectTrack, CacheFileAndKey) {
  const RoiTrack track{1, {{0, 0.25, 0.5, 0.9}, {0.2, 0.1, 0.3, 0}}};
  const std::string text = write_roi_track(track);
  // The text is compared exactly, so key order and number format are part of the file format.
  EXPECT_EQ(text, R"({"ver":1,"samples":[{"t":0.0,"cx":0.25,"cy":0.5,"conf":0.9},{"t":0.2,"cx":0.1,"cy":0.3,"conf":0.0}]})");
  EXPECT_EQ(parse_roi_track(text), track);
  // Reading is looser than writing: samples may also be plain arrays in the order t, cx, cy, conf,
  // and unknown keys are ignored.
  EXPECT_EQ(parse_roi_track(R"({"samples":[[0,0.25,0.5,0.9],[0.2,0.1,0.3,0]],"ver":1,"x":2})"), track);
  // A sample without conf makes the whole file unreadable; no default is filled in.
  EXPECT_FALSE(parse_roi_track(R"({"ver":1,"samples":[{"t":0,"cx":1,"cy":1}]})"));

  const fs::path cache = test::make_temp_dir("cache");
  const fs::path file = test::make_temp_dir("media") / "a.mp4";
  test::write_text(file, "x");
  // The last two arguments are the window's start and end, whereas detect_subject_track takes a
  // start and a duration.
  auto key = roi_track_cache_path(cache, file.string(), 1, 2);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->parent_path(), cache / "reframe");
  EXPECT_EQ(key->filename().string().size(), 21u);
  EXPECT_EQ(roi_track_cache_path(cache, file.string(), 1, 2), key);
  EXPECT_NE(roi_track_cache_path(cache, file.string(), 1, 2.5), key) << "another window";
  // The step is whole seconds because the key sees the modification time only to the second; a
  // smaller change might leave it the same.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(3));
  EXPECT_NE(roi_track_cache_path(cache, file.string(), 1, 2), key) << "another modification second";
}

class SubjectTrackRun : public ::testing::Test {
 protected:
  // The directories are cleared for each test, so a track cached by one test cannot answer
  // another's request. The callback keeps progress events only and drops the rest.
  void SetUp() override {
    test::clear_app_dirs();
    ctx.cache_dir = *cache_dir();
    ctx.emit = [this](std::string_view event, const json& payload) {
      if (event == reframe_progress_event) events.push_back(payload);
    };
  }
  static json ev(std::size_t done, std::size_t total, const char* stage) {
    return {{"done", done}, {"total", total}, {"stage", stage}};
  }
  ClipToolServices ctx;
  std::vector<json> events;
};

TEST_F(SubjectTrackRun, FollowsTheSubjectAndCachesTheTrack) {
  test::install_person_detector();
  const fs::path clip = test::make_moving_square_clip(test::make_temp_dir("media") / "square.mp4", 3);
  // A window of 2.0 s sampled every 0.2 s gives 10 samples, at 0 to 1.8 s.
  auto track = detect_subject_track(ctx, clip.string(), 0.5, 2.0);
  ASSERT_TRUE(track) << track.error();
  ASSERT_EQ(track->samples.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const RoiSample& s = track->samples[i];
    EXPECT_NEAR(s.t, 0.2 * static_cast<double>(i), 1e-9);
    EXPECT_GT(s.conf, 0.35) << i;
    // The square's centre moves from x = 220 to 580 of 640 pixels.
    const double truth = (70 + 200 * (0.5 + s.t)) / 640;
    // Sample times count from the window's start, so 0.5 is added to get clip time. The tolerance
    // of 0.06 is about 38 of the 640 pixels.
    EXPECT_NEAR(s.cx, truth, 0.06) << i;
    EXPECT_NEAR(s.cy, 180.0 / 360, 0.1) << i;
  }
  // Detection reports 0, then the first frame and each fourth one after it (1, 5, 9), then the
  // total. The list is compared whole, so order and repeats count too.
  EXPECT_EQ(events, (std::vector<json>{ev(0, 1, "extract"), ev(0, 10, "detect"), ev(1, 10, "detect"),
                                       ev(5, 10, "detect"), ev(9, 10, "detect"), ev(10, 10, "detect"),
                                       ev(10, 10, "done")}));
  // is_empty throws on a missing path, so the work directory itself has to remain and only its
  // contents go.
  EXPECT_TRUE(fs::is_empty(*cache_dir() / "reframe_work")) << "the run's frames are gone";

  // Asked again: the cached track, no extraction and no event.
  events.clear();
  auto again = detect_subject_track(ctx, clip.string(), 0.5, 2.0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *track);
  EXPECT_TRUE(events.empty());

  // A cache file of another version is ignored and replaced.
  const fs::path cached = *roi_track_cache_path(*cache_dir(), clip.string(), 0.5, 2.5);
  // The path is built with the end 0.5 + 2.0 = 2.5. A different key would leave this file unread
  // and the checks below would prove nothing.
  ASSERT_TRUE(write_file_atomic(cached, R"({"ver":2,"samples":[]})"));
  auto fresh = detect_subject_track(ctx, clip.string(), 0.5, 2.0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, *track);
  // Events appear only when detection really runs, so this shows that the cached file was not
  // used.
  EXPECT_FALSE(events.empty());
  EXPECT_EQ(parse_roi_track(test::read_text(cached))->ver, 1u);
}

// The order of the cases matters: the one without a detector has to run before
// install_person_detector.
TEST_F(SubjectTrackRun, NothingFoundOrNoModel) {
  const fs::path media = test::make_temp_dir("media");
  const fs::path clip = test::make_moving_square_clip(media / "square.mp4", 1);

  // Without the detector: two centred samples, no event, nothing cached.
  auto centred = detect_subject_track(ctx, clip.string(), 0, 0.01);
  ASSERT_TRUE(centred) << centred.error();
  // Even a window of 0.01 s yields two samples, the second at 0.05 s, so the track always spans
  // some time.
  EXPECT_EQ(*centred, (RoiTrack{1, {{0, 0.5, 0.5, 0}, {0.05, 0.5, 0.5, 0}}}));
  EXPECT_TRUE(events.empty());

  // A window without anything red: centred samples, and no cache file.
  test::install_person_detector();
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=320x180:r=10:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    (media / "blue.mp4").string()});
  auto empty = detect_subject_track(ctx, (media / "blue.mp4").string(), 0, 0.6);
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_EQ(empty->samples.size(), 3u);
  for (const auto& s : empty->samples) EXPECT_EQ((std::array{s.cx, s.cy, s.conf}), (std::array{0.5, 0.5, 0.0}));
  // An empty result is not stored, so a later request runs detection again.
  EXPECT_TRUE(fs::is_empty(*cache_dir() / "reframe"));

  // Not a video: extraction fails with the tool's text.
  test::write_text(media / "notes.txt", "no video here");
  auto failed = detect_subject_track(ctx, (media / "notes.txt").string(), 0, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "重构图：拆帧失败");
  EXPECT_TRUE(fs::is_empty(*cache_dir() / "reframe_work")) << "removed on the failing path too";

  // No ffmpeg to start: the system's reason follows the message, without the program's name again.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", test::make_temp_dir("nobin").c_str(), 1);
  // Nothing was cached for this clip, so the call has to start ffmpeg and cannot find it in the
  // empty directory. PATH is restored before the ASSERT because a failing ASSERT leaves the test
  // at once, and later tests would then run without their tools.
  auto no_tool = detect_subject_track(ctx, clip.string(), 0, 1);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error(), "ffmpeg 启动失败（确认已安装 ffmpeg）：No such file or directory");
}

}  // namespace
}  // namespace tovimar
