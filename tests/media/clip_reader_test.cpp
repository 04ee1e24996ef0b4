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
  // One shot without a cut: the times of the whole clip never change while it is read.
  fs::path uncut = [this] {
    test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=7", "-c:v", "libx264", "-preset", "veryfast",
                      "-g", "60", "-pix_fmt", "yuv420p", (root / "uncut.mp4").string()});
    return root / "uncut.mp4";
  }();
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

// The duration read inside the program is ffprobe's; a transport stream (whose
// timestamps may jump) is left to ffprobe, and a file without a picture has none.
TEST(ClipReader, ReadsTheDurationFfprobeGives) {
  const fs::path root = test::make_temp_dir("clip-reader-duration");
  const fs::path sound = root / "sound.wav", ts = root / "clip.ts";
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=1.3", sound.string()});
  test::run_ffmpeg({"-i", clips().taken[0].string(), "-c", "copy", ts.string()});
  std::vector<fs::path> all = clips().taken;
  all.insert(all.end(), {clips().uncut, clips().turned, sound});
  for (const auto& file : all) {
    const auto read = read_clip_duration(file);
    ASSERT_TRUE(read) << file;
    const auto probe = probe_media(file);
    EXPECT_EQ(*read, probe ? probe->duration : std::nullopt) << file;
  }
  EXPECT_FALSE(read_clip_duration(sound)->has_value());
  EXPECT_FALSE(read_clip_duration(ts));
  EXPECT_FALSE(read_clip_duration(root / "missing.mp4"));
}

// One decode gives the frame times of the scene run and, at each time, the
// images one thumbnail run per time and height writes: frames kept from the
// decode (times before a cut, or after the last one) and frames read again by a
// seek (times that a later cut moved) alike.
TEST(ClipReader, OneDecodeGivesTheSceneRunsTimesAndTheirImagesAtEachHeight) {
  std::vector<fs::path> all = clips().taken;
  all.push_back(clips().uncut);
  const std::vector<std::uint32_t> heights = {120, 200};
  for (const auto& clip : all) {
    SCOPED_TRACE(clip.string());
    const double duration = probe_media(clip)->duration.value_or(0);
    const auto expected = times_from_cuts(scene_cuts(clip, duration, 1), duration);
    const fs::path dir = test::make_temp_dir("clip-reader-once");
    const fs::path expect = test::make_temp_dir("clip-reader-once-expected");
    auto images = [&](std::size_t i, double) {
      std::vector<FrameImage> out;
      for (auto h : heights) out.push_back({h, dir / fmt::format("f{}-{}.jpg", i, h)});
      return out;
    };
    for (unsigned threads : {1u, 3u}) {
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
      const auto times = read_clip_times_and_frames(clip, duration, images, threads);
      ASSERT_TRUE(times);
      ASSERT_EQ(*times, expected) << threads << " threads";
      for (std::size_t i = 0; i < times->size(); ++i)
        for (const auto& image : images(i, (*times)[i])) {
          const fs::path one = expect / fmt::format("{}-{}.jpg", i, image.height);
          // A time past the last frame has no image either way.
          const bool made = fs::exists(one) || make_thumbnail(clip, one, (*times)[i], image.height);
          ASSERT_EQ(thumbnail_present(image.output), made) << "at " << (*times)[i];
          if (made)
            EXPECT_EQ(test::read_text(image.output), test::read_text(one))
                << "at " << (*times)[i] << ", " << image.height << " high, " << threads << " threads";
        }
    }
  }
  EXPECT_FALSE(read_clip_times_and_frames(clips().turned, 10.0, [](std::size_t, double) {
    return std::vector<FrameImage>{};
  }, 2));
}

}  // namespace
}  // namespace tovimar
