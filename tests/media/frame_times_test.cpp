#include "media/frame_times.hpp"

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

void expect_times(const std::vector<double>& got, const std::vector<double>& want, double tolerance = 1e-9) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "at " << i;
}

std::vector<double> even(double duration, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(duration / n * (i + 0.5));
  return v;
}

TEST(FrameTimes, EvenSpacing) {
  expect_times(sample_times("image", 30.0), {0});
  expect_times(sample_times("clip", std::nullopt), {0});
  expect_times(sample_times("clip", 0.0), {0});
  expect_times(sample_times("clip", 1.5), {0.75});
  expect_times(sample_times("clip", 10.0), {1, 3, 5, 7, 9});
  expect_times(sample_times("clip", 601.0), even(601.0, 16));
  expect_times(sample_times("clip", 1e300), even(1e300, 16), 1e285);
}

TEST(FrameTimes, CutsMakeShots) {
  struct Case {
    std::vector<double> cuts;
    double duration;
    std::vector<double> want;
  } cases[] = {
      {{4.0}, 10, {1, 3, 5, 7, 9}},                 // 0-4 gets two frames, 4-10 three
      {{}, 10, {1, 3, 5, 7, 9}},                    // no cuts: evenly
      {{2.0, 2.005}, 6, {1, 3, 5}},                 // near-equal cuts are one
      {{10.0, 12.0}, 10, {1, 3, 5, 7, 9}},          // at or past the end: no boundary
      {{1.0}, 2.0, {0.5, 1.5}},                     // short shots get one frame at the middle
      {{7.0, 3.0}, 10, {0.75, 2.25, 4, 6, 7.75, 9.25}},  // unsorted cuts
  };
  for (const auto& c : cases) expect_times(times_from_cuts(c.cuts, c.duration), c.want);

  // 30 cuts in 9 minutes: one frame per shot part, capped at 16 picked at ⌊i·c÷16⌋.
  std::vector<double> cuts;
  for (int i = 1; i <= 30; ++i) cuts.push_back(i * 17.0);
  auto times = times_from_cuts(cuts, 540.0);
  EXPECT_EQ(times.size(), 16u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST(FrameTimes, CutsFromShowinfoLog) {
  std::string log =
      "[Parsed_showinfo_2 @ 0x1] n:   0 pts:  40960 pts_time:4       duration:512\n"
      "[Parsed_showinfo_2 @ 0x1] n:   1 pts:     1 pts_time:0.04 \n"  // too early
      "[Parsed_showinfo_2 @ 0x1] n:   2 pts:     1 pts_time:x5\n"     // unreadable
      "[Parsed_showinfo_2 @ 0x1] n:   3 pts_time:7.25 then pts_time:9\n"
      "frame= 100 fps=0.0 q=-0.0 Lsize=N/A\r\n";
  expect_times(scene_cuts_from_log(log), {4, 7.25});
}

TEST(FrameTimes, RedThenBlueClip) {
  auto dir = test::make_temp_dir("frames");
  auto clip = test::make_colour_clip(dir / "cut.mp4", {{"red", 4}, {"blue", 6}});
  expect_times(frame_times(clip, "clip", 10.0), {1, 3, 5, 7, 9}, 0.06);
  // One long shot without cuts, and a file ffmpeg cannot read: evenly spaced.
  auto plain = test::make_colour_clip(dir / "plain.mp4", {{"red", 6}});
  expect_times(frame_times(plain, "clip", 6.0), {1, 3, 5});
  expect_times(frame_times(dir / "missing.mp4", "clip", 10.0), {1, 3, 5, 7, 9});
  expect_times(frame_times(dir / "missing.mp4", "image", 10.0), {0});
}

}  // namespace
}  // namespace tovimar
