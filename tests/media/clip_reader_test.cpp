#include "media/clip_reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media/frame_times.hpp"
#include "media/tools.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// Parts from different sources (so the scene detector finds cuts), with
// keyframes far apart and the encoder's own choice of reordered frames.
fs::path make_clip(const fs::path& out, const std::string& rate, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args;
  const std::vector<std::string> sources = {"testsrc2", "smptebars", "testsrc"};
  for (const auto& s : sources) args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("{}=s=320x240:r={}:d=3.3", s, rate)});
  args.insert(args.end(), {"-filter_complex", "[0][1][2]concat=n=3:v=1:a=0", "-c:v", "libx264", "-preset", "veryfast",
                           "-g", "60", "-pix_fmt", "yuv420p"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  test::run_ffmpeg(args);
  return out;
}

struct Clips {
  fs::path root = test::make_temp_dir("clip-reader");
  std::vector<fs::path> taken = {
      make_clip(root / "pal.mp4", "25"),
      make_clip(root / "ntsc.mp4", "30000/1001"),
      // Timestamps that start late.
      make_clip(root / "late.mkv", "25", {"-output_ts_offset", "2.5"}),
  };
  // A picture to turn a quarter.
  fs::path turned = [this] {
    const fs::path upright = make_clip(root / "upright.mp4", "25");
    test::run_ffmpeg({"-i", upright.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", (root / "turned.mp4").string()});
    return root / "turned.mp4";
  }();
};

const Clips& clips() {
  static const Clips c;
  return c;
}

// The cuts of one decode inside the program are those of the scene run.
TEST(ClipReader, FindsTheCutsOfTheSceneRun) {
  for (const auto& clip : clips().taken) {
    SCOPED_TRACE(clip.string());
    const auto probe = probe_media(clip);
    ASSERT_TRUE(probe && probe->duration);
    const auto by_run = scene_cuts(clip, *probe->duration, 1);
    EXPECT_EQ(by_run.size(), 2u);
    for (unsigned threads : {1u, 4u}) EXPECT_EQ(read_scene_cuts(clip, threads), by_run) << threads << " threads";
  }
  // A picture to turn is left to ffmpeg.
  EXPECT_FALSE(read_scene_cuts(clips().turned, 2));
}

// Each frame image is the one the thumbnail run writes for its time: at a
// frame's own time, between frames, two times on one frame, times that share
// a stretch between keyframes or not, and a time after the end (no image).
TEST(ClipReader, WritesTheImagesOfOneThumbnailRunPerTime) {
  const std::vector<double> times = {0.0, 0.5, 1.24, 1.241, 2.001, 2.019, 2.6, 3.31, 5.0, 7.2, 9.85, 9.899, 30.0};
  for (const auto& clip : clips().taken) {
    SCOPED_TRACE(clip.string());
    const fs::path dir = test::make_temp_dir("clip-reader-frames");
    std::vector<FrameRequest> requests;
    for (std::size_t i = 0; i < times.size(); ++i) requests.push_back({times[i], dir / fmt::format("r{}.jpg", i)});
    for (unsigned threads : {1u, 3u}) {
      for (const auto& r : requests) fs::remove(r.output);
      ASSERT_TRUE(read_clip_frames(clip, requests, 120, threads));
      for (std::size_t i = 0; i < times.size(); ++i) {
        const fs::path one = dir / fmt::format("one{}.jpg", i);
        const bool made = make_thumbnail(clip, one, times[i], 120);
        ASSERT_EQ(thumbnail_present(requests[i].output), made) << "at " << times[i];
        if (made) {
          EXPECT_EQ(test::read_text(requests[i].output), test::read_text(one)) << "at " << times[i];
        }
      }
      EXPECT_FALSE(thumbnail_present(requests.back().output));
    }
  }
  const fs::path dir = test::make_temp_dir("clip-reader-turned");
  EXPECT_FALSE(read_clip_frames(clips().turned, {{1.0, dir / "t.jpg"}}, 120, 1));
  EXPECT_FALSE(fs::exists(dir / "t.jpg"));
}

}  // namespace
}  // namespace tovimar
