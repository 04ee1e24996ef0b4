#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "app/services.hpp"
#include "index/indexing.hpp"
#include "library/pass_frames.hpp"
#include "support/index_fixture.hpp"
#include "media/frame_times.hpp"
#include "media/tools.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::run_on;

// Clips of moving or still parts from different sources, so scene detection
// finds cuts, with keyframes far apart, so frames are decoded from keyframes
// well before them.
fs::path make_cut_clip(const fs::path& out, const std::vector<std::string>& sources, double part,
                       const std::string& size = "320x240") {
  std::vector<std::string> args;
  std::string inputs;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("{}=s={}:r=25:d={}", sources[i], size, part)});
    inputs += fmt::format("[{}]", i);
  }
  args.insert(args.end(), {"-filter_complex", fmt::format("{}concat=n={}:v=1:a=0", inputs, sources.size()), "-c:v",
                           "libx264", "-preset", "ultrafast", "-g", "100", "-pix_fmt", "yuv420p", out.string()});
  test::run_ffmpeg(args);
  return out;
}

// A long clip is read in stretches at once; the cuts are those of one run,
// also where a cut falls on the first frame of a stretch (every 10 s with four).
TEST(SceneCuts, StretchesReadAtOnceFindTheCutsOfOneRun) {
  const fs::path root = test::make_temp_dir("scene-parts");
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) sources.push_back(i % 2 ? "smptebars" : i % 4 ? "testsrc" : "testsrc2");
  const fs::path clip = make_cut_clip(root / "long.mp4", sources, 5.0, "160x120");
  const auto probe = probe_media(clip);
  ASSERT_TRUE(probe && probe->duration);
  const auto one_run = scene_cuts(clip, *probe->duration, 1);
  ASSERT_GE(one_run.size(), 7u);
  for (unsigned parts : {2u, 3u, 4u}) EXPECT_EQ(scene_cuts(clip, *probe->duration, parts), one_run) << parts << " stretches";
  EXPECT_GT(scene_parts(*probe->duration), 0u);
  EXPECT_EQ(scene_parts(29.9), 1u);
}

// The frames an indexing run stores are the ones of one ffmpeg run per frame
// (the thumbnail of each time on its own), at the times scene detection gives.
TEST(IndexingRun, FramesMatchOneExtractionPerFrame) {
  test::install_dual_encoder();
  const fs::path root = test::make_temp_dir("frames-lib");
  const std::vector<fs::path> clips = {
      make_cut_clip(root / "a.mp4", {"testsrc2", "smptebars", "testsrc"}, 3.3),
      make_cut_clip(root / "b.mp4", {"smptebars", "testsrc", "testsrc2"}, 4.1),
  };
  const fs::path still = test::make_still(root / "c.jpg", 1600, 1200);
  HeadlessShell shell;
  App app(shell);
  auto r = run_on(app, index_folder(index_services(app), root.string()));
  ASSERT_TRUE(r) << r.error();

  std::map<std::string, std::vector<test::StoredFrame>> by_path;
  for (auto& row : test::library_rows(app)) by_path[row.path].push_back(row);
  const fs::path expected_dir = test::make_temp_dir("frames-expected");
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.string());
    const auto probe = probe_media(clip);
    ASSERT_TRUE(probe && probe->duration);
    const auto times = frame_times(clip, "clip", probe->duration);
    ASSERT_EQ(scene_cuts(clip, *probe->duration, 1).size(), 2u) << "the cuts were not found";
    const auto& rows = by_path[clip.string()];
    ASSERT_EQ(rows.size(), times.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].t, times[i]) << "frame " << i;
      const fs::path one = expected_dir / fmt::format("{}-{}.jpg", clip.stem().string(), i);
      ASSERT_TRUE(make_thumbnail(clip, one, times[i], frame_image_height));
      EXPECT_EQ(test::read_text(rows[i].thumb), test::read_text(one)) << "frame " << i << " at " << times[i];
    }
  }
  const auto& still_rows = by_path[still.string()];
  ASSERT_EQ(still_rows.size(), 1u);
  EXPECT_EQ(still_rows[0].t, 0.0);
  const fs::path one = expected_dir / "still.jpg";
  ensure_thumbnail(still, "image", one, std::nullopt, frame_image_height);
  EXPECT_EQ(test::read_text(still_rows[0].thumb), test::read_text(one));
}

// When the faces pass will run, indexing also writes each frame at the pass's
// height beside the library's frame image, as the pass's own extraction of that
// time would, and a changed file loses them with its frame images.
TEST(IndexingRun, WritesThePassFramesFromItsOwnDecodeWhenAPassWillReadThem) {
  test::clear_app_dirs();
  test::install_dual_encoder();
  const fs::path root = test::make_temp_dir("pass-frames-lib");
  const fs::path clip = make_cut_clip(root / "a.mp4", {"testsrc2", "smptebars", "testsrc"}, 3.3);
  const fs::path still = test::make_still(root / "c.jpg", 1600, 1200);
  HeadlessShell shell;
  App app(shell);
  IndexServices services = index_services(app);
  services.pass_frames_wanted = [] { return true; };
  auto r = run_on(app, index_folder(services, root.string()));
  ASSERT_TRUE(r) << r.error();

  const fs::path expected_dir = test::make_temp_dir("pass-frames-expected");
  const auto rows = test::library_rows(app);
  ASSERT_EQ(rows.size(), 7u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const fs::path one = expected_dir / fmt::format("{}.jpg", i);
    if (row.kind == "clip") ASSERT_TRUE(make_thumbnail(clip, one, row.t, pass_frame_height));
    else ensure_thumbnail(still, "image", one, std::nullopt, pass_frame_height);
    EXPECT_EQ(test::read_text(pass_frame_image(row.thumb)), test::read_text(one)) << row.path << " at " << row.t;
  }

  // The clip changes: its old frames go, both sizes.
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    clip.string()});
  fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
  services.pass_frames_wanted = nullptr;
  r = run_on(app, index_folder(services, root.string()));
  ASSERT_TRUE(r) << r.error();
  for (const auto& row : rows)
    if (row.kind == "clip") EXPECT_FALSE(fs::exists(pass_frame_image(row.thumb))) << row.thumb;
}

}  // namespace
}  // namespace tovimar
