/*
 * Tests choosing one cover frame for a video and listing a file's frames. choose_cover is called
 * directly with hand-made vectors, while the other tests write library rows through
 * add_library_rows and read them back through the best_covers and get_frames commands. The cover
 * answer is kept in the app's CoverCache, so one test also checks that an append to the table
 * replaces the cached answer. The app and its store belong to one test, and rows must be added
 * before the command that should see them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/dispatcher.hpp"
#include "library/covers.hpp"
#include "library_fixture.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tovimar {
namespace {

using namespace test;

// Takes the array by value, so sorting works on a copy. The comparison with a fixed list then
// doesn't depend on the order in which the command answers.
json sorted_by_path(json covers) {
  std::sort(covers.begin(), covers.end(), [](const json& a, const json& b) { return a["path"] < b["path"]; });
  return covers;
}

TEST(Covers, ChoosesTheFrameNearestTheWholeFile) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<std::vector<float>> frames;
    std::size_t expected;
    const char* why;
  };
  // In the first case the sum is (1.7, 1.7, 0), so the scores are 1.7, 2.38 and 1.7 and frame 1
  // wins. With a NaN in the sum the scores are NaN too, and since no comparison with NaN is true,
  // the starting choice 0 is never replaced.
  const std::vector<Case> cases = {
      {{{1, 0, 0}, {0.7f, 0.7f, 0}, {0, 1, 0}}, 1, "the middle frame has the largest dot product with the sum"},
      {{{1, 0, 0}, {0, 1, 0}}, 0, "equal scores: the earlier frame"},
      {{{0, 1, 0}, {0, 1, 0}}, 0, "identical frames: the first"},
      {{{nan, 0, 0}, {1, 0, 0}}, 0, "no score is a number: frame 0 stays"},
      {{{1, 0}, {0, 1, 0}, {0, 1.5f, 1}}, 2, "lengths differ: compared over the shorter"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_cover(c.frames), c.expected) << c.why;
}

TEST(Covers, AnswersFilesWithSeveralFramesAndFollowsTableChanges) {
  HeadlessShell shell;
  App app(shell);
  auto empty = call_command(app, "best_covers", json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, json::array());

  // The rows of v.mp4 are scattered among other files, so grouping must go by path and not by
  // neighbouring rows. photo.jpg and one.mp4 have a single frame and are left out of the answer.
  // Both frames of tie.mp4 score 1, so the earlier t0.jpg is its cover.
  add_library_rows(app, {
                            {"/m/v.mp4", 0, "v0.jpg", {1, 0, 0}},
                            {"/m/photo.jpg", 0, "p.jpg", {1, 0, 0}},
                            {"/m/v.mp4", 2, "v1.jpg", {0.7f, 0.7f, 0}},
                            {"/m/one.mp4", 0, "o.jpg", {0, 0, 1}},
                            {"/m/v.mp4", 4, "v2.jpg", {0, 1, 0}},
                            {"/m/tie.mp4", 0, "t0.jpg", {1, 0, 0}},
                            {"/m/tie.mp4", 2, "t1.jpg", {0, 1, 0}},
                        });
  auto covers = call_command(app, "best_covers", json::object());
  ASSERT_TRUE(covers) << covers.error();
  const json expected = json::array({{{"path", "/m/tie.mp4"}, {"thumb", "t0.jpg"}}, {{"path", "/m/v.mp4"}, {"thumb", "v1.jpg"}}});
  EXPECT_EQ(sorted_by_path(*covers), expected);

  // Unchanged table: the same answer object; any write to it: a fresh choice.
  CoverCache& cache = app.state().covers;
  auto first = best_covers(store_of(app), cache).value();
  EXPECT_EQ(best_covers(store_of(app), cache).value(), first);
  // This second frame makes one.mp4 eligible, so the answer grows from two covers to three.
  add_library_rows(app, {{"/m/one.mp4", 3, "o1.jpg", {0, 0.1f, 1}}});
  auto after = call_command(app, "best_covers", json::object());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 3u);
  EXPECT_NE(best_covers(store_of(app), cache).value(), first);
}

TEST(Frames, ListsOneFilesFramesByTime) {
  HeadlessShell shell;
  App app(shell);
  auto none = call_command(app, "get_frames", {{"path", "/m/v.mp4"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, json::array());

  add_library_rows(app, {{"/m/v.mp4", 7.5, "b.jpg"},
                         {"/m/other.mp4", 1, "x.jpg"},
                         {"/m/v.mp4", 2.5, "a.jpg"},
                         {"/m/v.mp4", 12.5, "c.jpg"},
                         {"/m/photo.jpg", 0, "p.jpg"}});
  struct Case {
    std::string path;
    json expected;
  };
  // The rows went in as 7.5, 2.5, 12.5 and must come out by time. The last two cases show that the
  // path is matched exactly: other letter case or a trailing space finds nothing, which is an
  // empty list and not an error.
  const std::vector<Case> cases = {
      {"/m/v.mp4", json::array({{{"t", 2.5}, {"thumb", "a.jpg"}}, {{"t", 7.5}, {"thumb", "b.jpg"}}, {{"t", 12.5}, {"thumb", "c.jpg"}}})},
      {"/m/photo.jpg", json::array({{{"t", 0.0}, {"thumb", "p.jpg"}}})},
      {"/M/V.mp4", json::array()},
      {"/m/v.mp4 ", json::array()},
  };
  for (const auto& c : cases) {
    auto answer = call_command(app, "get_frames", {{"path", c.path}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.expected) << c.path;
  }
  // JSON equality treats 0 and 0.0 as the same number, so the text is compared to make sure the
  // time is written as a float.
  EXPECT_EQ(call_command(app, "get_frames", {{"path", "/m/photo.jpg"}})->dump(), R"([{"t":0.0,"thumb":"p.jpg"}])");
}

}  // namespace
}  // namespace tovimar
