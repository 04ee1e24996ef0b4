/*
 * Runs the media helpers at two levels: parsing, argument lists, helper lookup and extension rules
 * are checked on literal values and temporary folders, while probing and thumbnail making run on
 * small generated clips and pictures. The fixture's static functions build each input on first
 * call and hand back the same path afterwards, so a test pays only for the inputs it touches.
 * Thumbnails go to folders created inside each test, which lets it count what a successful or
 * failed call left behind. Later steps in a test often depend on files from earlier ones, so their
 * order matters.
 */
#include "media/tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "media/media_kind.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// The first row shows two fallbacks at once: the audio stream is passed over for the video stream,
// and "0/0" gives no rate, so "25/1" supplies 25.0. A duration counts only as a JSON string
// holding a plain positive number: zero, "N/A", a leading space and a bare 3.0 all leave it empty.
// Width and height are stricter, because a missing, negative or fractional-looking value such as
// 8.0 rejects the whole result.
TEST(MediaTools, ProbeOutputRules) {
  struct Case {
    const char* json;
    // Empty means that the output as a whole is unusable; a missing rate or duration leaves only
    // that field of the probe empty.
    std::optional<MediaProbe> want;
  };
  const Case cases[] = {
      {R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":640,"height":360,
          "avg_frame_rate":"0/0","r_frame_rate":"25/1"}],"format":{"duration":"12.5"}})",
       MediaProbe{640, 360, 25.0, 12.5}},
      {R"({"streams":[{"codec_type":"video","width":8,"height":6,"avg_frame_rate":"30000/1001"}],
          "format":{"duration":"0.000000"}})",
       MediaProbe{8, 6, 30000.0 / 1001.0, std::nullopt}},
      {R"({"streams":[{"codec_type":"video","width":8,"height":6}],"format":{"duration":"N/A"}})",
       MediaProbe{8, 6, std::nullopt, std::nullopt}},
      {R"({"streams":[{"codec_type":"video","width":8,"height":6}],"format":{"duration":" 3.0"}})",
       MediaProbe{8, 6, std::nullopt, std::nullopt}},
      {R"({"streams":[{"codec_type":"video","width":8,"height":6}],"format":{"duration":3.0}})",
       MediaProbe{8, 6, std::nullopt, std::nullopt}},
      {R"({"streams":[{"codec_type":"video","width":8,"height":6}],"format":{"format_name":"image2","duration":"0.040000"}})",
       MediaProbe{8, 6, std::nullopt, std::nullopt}},  // a still has no duration
      {R"({"streams":[{"codec_type":"video","width":8,"height":6}],"format":{"format_name":"png_pipe","duration":"0.04"}})",
       MediaProbe{8, 6, std::nullopt, std::nullopt}},
      {R"({"streams":[{"codec_type":"audio","width":8,"height":6}]})", std::nullopt},  // audio only
      {R"({"streams":[{"codec_type":"video","height":6}]})", std::nullopt},            // no width
      {R"({"streams":[{"codec_type":"video","width":8.0,"height":6}]})", std::nullopt},
      {R"({"streams":[{"codec_type":"video","width":-8,"height":6}]})", std::nullopt},
      {R"({"streams":{}})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = parse_probe_output(c.json);
    // This must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->width, c.want->width);
    EXPECT_EQ(got->height, c.want->height);
    // Exact comparison works here because the expected 30000.0 / 1001.0 comes from the same
    // division as the parsed rate, and two empty optionals compare equal.
    EXPECT_EQ(got->frame_rate, c.want->frame_rate);
    EXPECT_EQ(got->duration, c.want->duration);
  }
}

// A rate needs both sides of the slash and neither may be zero: "30000/1001" gives about 29.97,
// while a bare "24" gives nothing. Spaces around either number are ignored.
TEST(MediaTools, FrameRateText) {
  const std::pair<std::optional<std::string_view>, std::optional<double>> cases[] = {
      {"25/1", 25.0}, {" 24 / 1 ", 24.0}, {"30000/1001", 30000.0 / 1001.0}, {"24", std::nullopt},
      {"24/0", std::nullopt}, {"0/1", std::nullopt}, {"0/0", std::nullopt}, {"a/1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_frame_rate(text), want) << text.value_or("(none)");
}

TEST(MediaTools, EncoderArgsAndThumbnailCommand) {
  EXPECT_EQ(video_encoder_args(true),
            (std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-b:v", "12M", "-pix_fmt", "yuv420p"}));
  // Index 5 is the value that follows "-b:v", so the flag changes the bit rate from 12M to 6M.
  EXPECT_EQ(video_encoder_args(false)[5], "6M");

  // The seek time stands before "-i", where ffmpeg applies it to the input, and is written with
  // two decimals. The "file:" prefix on both paths keeps ffmpeg from reading a name as a protocol
  // or an option. A scale of -1:320 fixes the height and derives the width from the aspect ratio.
  auto with_time = thumbnail_command("/m/a.mp4", "/t/x.jpg", 3.14159, 320).args;
  EXPECT_EQ(with_time, (std::vector<std::string>{"-nostdin", "-v", "error", "-y", "-ss", "3.14", "-i", "file:/m/a.mp4",
                                                 "-frames:v", "1", "-vf", "scale=-1:320", "-q:v", "4", "file:/t/x.jpg"}));
  // Without a time the whole "-ss" pair is left out, not replaced by a seek to zero.
  auto no_time = thumbnail_command("/m/a.mp4", "/t/x.jpg", std::nullopt, 720).args;
  EXPECT_EQ(std::count(no_time.begin(), no_time.end(), "-ss"), 0);
  // Index 5 is the seek time; 12.3456 becoming "12.35" shows that it is rounded, not cut.
  EXPECT_EQ(thumbnail_command("/m/a.mp4", "/t/x.jpg", 12.3456, 320).args[5], "12.35");
}

// Adds candidates from the lowest priority to the highest: first none, then the suffixed file
// under binaries, then the plain name beside the executable. Each new file must win over what was
// there before, so the steps cannot be reordered.
TEST(MediaTools, HelperLookupOrder) {
  auto exe = test::make_temp_dir("exe");
  auto tree = test::make_temp_dir("tree");
  const std::string suffixed = "ffprobe" + std::string(helper_target_suffix);
  EXPECT_EQ(resolve_helper("ffprobe", exe, tree), "ffprobe");  // nothing found: left to PATH

  fs::create_directories(tree / "binaries" / "ffprobe");  // a folder is not a program
  fs::create_directories(exe / "ffprobe");
  EXPECT_EQ(resolve_helper("ffprobe", exe, tree), "ffprobe");

  // The folder named ffprobe still stands in the executable's directory, so this also shows that
  // the search goes on past it.
  test::write_text(tree / "binaries" / suffixed, "#!/bin/sh\n");
  EXPECT_EQ(resolve_helper("ffprobe", exe, tree), (tree / "binaries" / suffixed).string());

  // The folder has to go first, since a file cannot be written at a path that a directory holds. A
  // plain remove is enough because the folder is empty.
  fs::remove(exe / "ffprobe");
  test::write_text(exe / "ffprobe", "#!/bin/sh\n");
  EXPECT_EQ(resolve_helper("ffprobe", exe, tree), (exe / "ffprobe").string());
  // Both candidates exist by now; with no executable directory given, the lookup moves on to the
  // tree.
  EXPECT_EQ(resolve_helper("ffprobe", std::nullopt, tree), (tree / "binaries" / suffixed).string());
}

// Only the last extension counts, in any letter case, so "clip.MOV.part" is no clip. A leading dot
// alone does not start an extension: ".mp4" has none, while ".hidden.mov" has ".mov". An extension
// with a byte that is not valid UTF-8 matches no kind.
TEST(MediaTools, MediaKindsByExtension) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"/a/b.jpeg", "image"}, {"/a/IMG_0001.JPG", "image"}, {"/a/x.heic", "image"}, {"/a/Video.Mp4", "clip"},
      {"/a/.hidden.mov", "clip"}, {"/a/x.ogv", "clip"}, {"/a/notes.txt", std::nullopt},
      {"/a/clip.MOV.part", std::nullopt}, {"/a/folder", std::nullopt}, {"/a/.mp4", std::nullopt},
      {"/a/x.mp\xFF", std::nullopt},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(media_kind(path), kind) << path;
  // The format is the extension in upper case without its dot, and an empty string when there is
  // none.
  EXPECT_EQ(media_format("/a/Video.Mp4"), "MP4");
  EXPECT_EQ(media_format("/a/noext"), "");
}

// Clips and stills made on first use (each test runs in a process of its own).
class MediaFiles : public ::testing::Test {
 protected:
  // The static local makes one folder per process, shared by the generated inputs below.
  static fs::path dir() {
    static const fs::path d = test::make_temp_dir("media");
    return d;
  }
  // One second of red and one of green, with a sound track, which gives the two seconds and the
  // audio stream that the probe test expects.
  static fs::path tone() {
    static const fs::path p = test::make_colour_clip(dir() / "tone.mp4", {{"red", 1}, {"green", 1}}, true);
    return p;
  }
  // The same length as tone() but silent, for the negative audio check and as the usual thumbnail
  // source.
  static fs::path mute() {
    static const fs::path p = test::make_colour_clip(dir() / "mute.mp4", {{"red", 2}});
    return p;
  }
  static fs::path still() {
    static const fs::path p = test::make_still(dir() / "still.jpg", 400, 300);
    return p;
  }
};

TEST_F(MediaFiles, ProbesAndAudioTest) {
  auto p = probe_media(tone());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 64u);
  EXPECT_EQ(p->height, 48u);
  ASSERT_TRUE(p->frame_rate);
  EXPECT_DOUBLE_EQ(*p->frame_rate, 10.0);
  ASSERT_TRUE(p->duration);
  // The tolerance equals one frame at 10 frames per second, as a container's duration need not
  // match the frame times exactly.
  EXPECT_NEAR(*p->duration, 2.0, 0.1);
  EXPECT_TRUE(has_audio_stream(tone()));
  EXPECT_FALSE(has_audio_stream(mute()));

  auto photo = probe_media(still());
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->width, 400u);
  EXPECT_FALSE(photo->duration);

  EXPECT_FALSE(probe_media(dir() / "missing.mp4"));
  // Unlike the missing path above, this file exists, so the probe has to fail on its content.
  test::write_text(dir() / "text.mp4", "not a video");
  EXPECT_FALSE(probe_media(dir() / "text.mp4"));
}

TEST_F(MediaFiles, NamesThatLookLikeOptionsOrProtocolsAreFiles) {
  // Relative names, as a caller might hand them over: each is a real clip here,
  // so a probe that answers its size read the file and nothing else.
  auto work = test::make_temp_dir("hostile");
  // The names below are relative, so they resolve only from inside this folder. The change affects
  // the whole process and is not undone.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  const char* names[] = {"-i", "concat:a|b", "http://127.0.0.1:1/x", "pipe:0"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::path p = name;
    // Only the http name contains slashes; its parent becomes real nested folders, so that the
    // copy has somewhere to go. The other names have an empty parent path.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    fs::copy_file(mute(), p);
    auto probe = probe_media(p);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->width, 64u);
    EXPECT_FALSE(has_audio_stream(p));
    // Hashing the name gives a flat file name, free of the slashes, colons and bars it may
    // contain.
    fs::path thumb = work / (std::string("thumb-") + std::to_string(std::hash<std::string>{}(name)) + ".jpg");
    EXPECT_TRUE(make_thumbnail(p, thumb, 0.5, 24));
  }
  // A name that exists nowhere is simply not found, whatever it looks like.
  EXPECT_FALSE(probe_media("http://127.0.0.1:1/y"));
  EXPECT_FALSE(probe_media("concat:mute.mp4|mute.mp4"));
}

// imread reports an unreadable or missing file as an empty matrix instead of throwing, so callers
// test empty() before they look at the size.
cv::Mat read_image(const fs::path& p) { return cv::imread(p.string(), cv::IMREAD_COLOR); }

TEST_F(MediaFiles, ClipThumbnailIsMadeOnceAndAtomically) {
  auto out_dir = test::make_temp_dir("thumbs");
  fs::path thumb = out_dir / "clip.jpg";
  ASSERT_TRUE(make_thumbnail(mute(), thumb, 1.0, 24));
  auto img = read_image(thumb);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.rows, 24);
  // The clip is 64x48, so a height of 24 halves the width to 32.
  EXPECT_EQ(img.cols, 32);

  // A usable thumbnail is kept as it is.
  auto before = fs::last_write_time(thumb);
  // Another clip, time and height are passed on purpose: the call still succeeds, and the
  // unchanged write time shows that the existing file was not made again.
  ASSERT_TRUE(make_thumbnail(tone(), thumb, 0.0, 48));
  EXPECT_EQ(fs::last_write_time(thumb), before);

  // An empty or cut-off file counts as missing and is replaced.
  for (std::string_view broken : {std::string_view(""), std::string_view("\xFF\xD8\xFF\xE0 cut short")}) {
    // The second content begins like a JPEG, so a check of the size or of the first bytes alone
    // would wrongly keep it.
    test::write_text(thumb, broken);
    ASSERT_TRUE(make_thumbnail(mute(), thumb, std::nullopt, 24));
    EXPECT_FALSE(read_image(thumb).empty());
  }

  // A failure leaves neither a thumbnail nor a temporary file behind.
  EXPECT_FALSE(make_thumbnail(dir() / "missing.mp4", out_dir / "none.jpg", 1.0, 24));
  // The one entry is clip.jpg from the steps above.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
}

TEST_F(MediaFiles, SeveralFramesOfAClipInOneRunMatchOneRunEach) {
  // A clip whose every frame differs (a moving test pattern), with frames asked
  // for at key and in-between times.
  const fs::path clip = dir() / "moving.mp4";
  // At 25 frames per second, key frames at most 30 frames apart put one at 1.2 seconds or earlier.
  // A time such as 0.37 falls between frames 9 and 10, so a seek that is slightly off would pick a
  // visibly different picture.
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "30", "-pix_fmt", "yuv420p", clip.string()});
  auto out_dir = test::make_temp_dir("frames");
  const double times[] = {0.0, 0.37, 1.2, 2.999, 3.5};
  std::vector<FrameRequest> frames;
  for (double t : times) {
    fs::path single = out_dir / fmt::format("single-{}.jpg", t);
    // The single run is the reference; its joint counterpart is only queued here and made after
    // the loop.
    ASSERT_TRUE(make_thumbnail(clip, single, t, 96));
    frames.push_back({t, out_dir / fmt::format("joint-{}.jpg", t)});
  }
  make_thumbnails(clip, frames, 96);
  // Comparing bytes demands the same frame, scaling and encoder settings, not just a similar
  // picture.
  for (double t : times)
    EXPECT_EQ(test::read_text(out_dir / fmt::format("joint-{}.jpg", t)),
              test::read_text(out_dir / fmt::format("single-{}.jpg", t)))
        << "frame at " << t;

  // Present frames are kept; a run that cannot read its input leaves nothing behind.
  auto before = fs::last_write_time(frames[0].output);
  make_thumbnails(clip, frames, 96);
  EXPECT_EQ(fs::last_write_time(frames[0].output), before);
  auto none = test::make_temp_dir("no-frames");
  // With two requests in the list, the folder must stay empty for both, including temporary files.
  make_thumbnails(dir() / "missing.mp4", {{1.0, none / "a.jpg"}, {2.0, none / "b.jpg"}}, 96);
  EXPECT_TRUE(fs::is_empty(none));
}

TEST_F(MediaFiles, PictureThumbnails) {
  auto pics = test::make_temp_dir("pics");
  auto out = test::make_temp_dir("pic-thumbs");
  // cv::Mat takes rows before columns, so this picture is 4000 wide and 3000 high, and the next is
  // 150 wide and 200 high.
  cv::imwrite((pics / "big.png").string(), cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(0, 128, 255)));
  cv::imwrite((pics / "small.jpg").string(), cv::Mat(200, 150, CV_8UC3, cv::Scalar(20, 40, 60)));
  test::make_still(pics / "odd.bmp", 80, 60);
  test::write_text(pics / "garbage.png", "this is no picture");
  test::write_text(pics / "garbage.gif", "GIF89a nothing more");

  struct Case {
    const char* name;
    // The widths tell the two scaling paths apart. For big.png, 4000 * 320 / 3000 is 426.67 and
    // gives 426; for odd.bmp, 80 * 320 / 60 is also 426.67, but ffmpeg rounds it to 427. That path
    // also enlarges, whereas small.jpg keeps its 200 rows.
    int want_w, want_h;  // 0: no thumbnail at all
  } cases[] = {
      {"big.png", 426, 320},    // scaled down, width rounded down
      {"small.jpg", 150, 200},  // never enlarged
      {"odd.bmp", 427, 320},    // not decoded here: ffmpeg converts (and scales) it
      {"garbage.png", 0, 0},    // nothing can read it, and its bytes are not a JPEG
      {"garbage.gif", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full name is kept before ".jpg", so garbage.png and garbage.gif get separate outputs.
    fs::path thumb = out / (std::string(c.name) + ".jpg");
    ensure_thumbnail(pics / c.name, "image", thumb, std::nullopt, 320);
    if (c.want_h == 0) {
      EXPECT_FALSE(fs::exists(thumb));
      continue;
    }
    auto img = read_image(thumb);
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(img.cols, c.want_w);
    EXPECT_EQ(img.rows, c.want_h);
  }
  // Clips go to ffmpeg at the given time.
  fs::path clip_thumb = out / "clip.jpg";
  ensure_thumbnail(mute(), "clip", clip_thumb, 1.0, 320);
  // The clip is only 48 rows high, so clips are enlarged to the requested height as well.
  EXPECT_EQ(read_image(clip_thumb).rows, 320);
}

}  // namespace
}  // namespace tovimar
