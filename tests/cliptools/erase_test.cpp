// Erasing by inpainting: the mask and the rate reading as tables, then the whole
// command over a generated clip with a synthetic inpainter that paints holes grey.
#include <gtest/gtest.h>

#include <cmath>

#include "app/dispatcher.hpp"
#include "cliptools/cliptools_fixture.hpp"
#include "cliptools/erase.hpp"
#include "embedder/image_prep.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// Draws a mask as text, one slash after each row: a dot for 255 (kept), a hash for 0 (to fill).
// Any other value becomes a question mark, which matches no expected row, so the mask must be
// strictly two-valued.
std::string mask_rows(const std::vector<std::uint8_t>& mask, std::uint32_t width) {
  std::string out;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    out += mask[i] == 255 ? '.' : mask[i] == 0 ? '#' : '?';
    if ((i + 1) % width == 0) out += '/';
  }
  return out;
}

TEST(Erase, MaskOfARectangle) {
  struct Case {
    MaskRect rect;
    std::string rows;
    const char* why;
  } cases[] = {
      {{0.25, 0.5, 0.5, 0.25}, "..../..../.##./..../", "a quarter: columns 1-2, row 2"},
      {{0.3, 0.3, 0.3, 0.3}, "..../.##./.##./..../", "bounds floored and ceiled outward"},
      {{-0.5, 0.75, 3, 2}, "..../..../..../####/", "past the edges: cut at the frame"},
      {{0.5, 0.5, 0, 0.5}, "..../..../..../..../", "no width: nothing filled"},
  };
  // On a 4 x 4 frame, 0.3 to 0.6 is 1.2 to 2.4, widened to 1 and 3, so columns 1 and 2 are filled.
  // The oversized rectangle runs from -2 to 10 across and is cut to 0 and 4.
  for (const auto& c : cases) EXPECT_EQ(mask_rows(erase_mask(c.rect, 4, 4), 4), c.rows) << c.why;
}

TEST(Erase, FrameRateText) {
  struct Case {
    const char* text;
    double fps;
  } cases[] = {{"30000/1001\n", 30000.0 / 1001}, {"25/1", 25}, {"24", 24}, {"0/0", 30}, {"", 30},
               {"-5", 30},                       {"a/b", 30}, {"12.5\n", 12.5}};
  // Text that gives no positive rate falls back to 30, including 0/0, a negative number and the
  // empty string. A trailing newline is accepted.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_rate_text(c.text), c.fps) << c.text;
}

// The mean absolute difference of two pictures inside or outside a rectangle (with a margin).
double mean_difference(const RgbImage& a, const RgbImage& b, int x0, int y0, int x1, int y1, bool inside) {
  double sum = 0;
  std::size_t n = 0;
  // Pixels within 8 of the rectangle's edge count neither as inside nor as outside, since lossy
  // video smears colours across it. For 80 to 240, inside means columns 88 to 231 and outside
  // means below 72 or from 248 on.
  constexpr int margin = 8;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const bool in = x >= x0 + margin && x < x1 - margin && y >= y0 + margin && y < y1 - margin;
      const bool out = x < x0 - margin || x >= x1 + margin || y < y0 - margin || y >= y1 + margin;
      if (inside ? !in : !out) continue;
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3 + c;
        sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
        ++n;
      }
    }
  // The chosen region must hold at least one pixel, otherwise this is 0 / 0. An inside measure
  // needs a rectangle more than 16 pixels wide and high.
  return sum / static_cast<double>(n);
}

RgbImage frame_at(const fs::path& video, double t, const fs::path& png) {
  test::run_ffmpeg({"-ss", std::to_string(t), "-i", video.string(), "-frames:v", "1", png.string()});
  auto image = decode_rgb_image(png);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. On a failed decode
  // the caller gets an empty picture.
  EXPECT_TRUE(image) << image.error();
  return image ? *image : RgbImage{};
}

class EraseCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    media = test::make_temp_dir("media");
    source = media / "source.mp4";
    // A colourful test pattern at 10 frames per second, so the rectangle is not grey to begin
    // with, plus a tone to check that sound survives. The low crf keeps compression loss small
    // next to the differences being measured.
    test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=10:d=3", "-f", "lavfi", "-i",
                      "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12",
                      "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", source.string()});
  }
  // The range of one second holds 10 frames. The default mask on 320 x 240 covers columns 80 to
  // 240 and rows 60 to 180, the numbers the pixel checks use.
  Result<json> erase(const fs::path& out, json mask = {{"kind", "rect"}, {"x", 0.25}, {"y", 0.25}, {"w", 0.5}, {"h", 0.5}}) {
    return call_command(app, "erase_clip",
                        {{"req", {{"path", source.string()}, {"start", 0.5}, {"end", 1.5}, {"out", out.string()},
                                  {"mask", std::move(mask)}}}});
  }
  std::vector<json> events() {
    return shell.payloads_named("erase-progress");
  }
  static json ev(std::size_t done, std::size_t total, const char* stage) {
    return {{"done", done}, {"total", total}, {"stage", stage}};
  }

  // Declared before the app, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  HeadlessShell shell;
  App app{shell};
  fs::path media, source;
};

TEST_F(EraseCommand, FillsTheRectangleOfEveryFrameAndKeepsTheRest) {
  test::install_inpainter();
  const fs::path out = media / "erased.mp4";
  auto r = erase(out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, out.string());

  auto probe = probe_media(out);
  ASSERT_TRUE(probe && probe->duration);
  EXPECT_NEAR(*probe->duration, 1.0, 0.1);
  EXPECT_EQ(probe->width, 320u);
  EXPECT_TRUE(has_audio_stream(out)) << "the source's sound of the range";

  // The output starts where the range does, so its time 0 is 0.5 s in the source.
  const RgbImage before = frame_at(source, 0.5, media / "before.png");
  const RgbImage after = frame_at(out, 0, media / "after.png");
  const RgbImage grey = RgbImage{320, 240, std::vector<std::uint8_t>(320 * 240 * 3, 128)};
  EXPECT_LT(mean_difference(after, grey, 80, 60, 240, 180, true), 3) << "the rectangle is repainted";
  // Without this, a source that was already grey would pass the check above.
  EXPECT_GT(mean_difference(before, grey, 80, 60, 240, 180, true), 30) << "it was not grey before";
  EXPECT_LT(mean_difference(after, before, 80, 60, 240, 180, false), 4) << "the rest is the source";

  // Inpainting 10 frames reports at 0, 1, 5, 9 and 10, not after each frame. The comparison is
  // exact, so a change in the reporting step has to be made here too.
  EXPECT_EQ(events(), (std::vector<json>{ev(0, 1, "extract"), ev(0, 10, "inpaint"), ev(1, 10, "inpaint"),
                                         ev(5, 10, "inpaint"), ev(9, 10, "inpaint"), ev(10, 10, "inpaint"),
                                         ev(10, 10, "encode"), ev(10, 10, "done")}));
  // is_empty throws if the folder is missing, so the erase folder itself has to remain.
  EXPECT_TRUE(fs::is_empty(*cache_dir() / "erase")) << "no work folder is left";
}

TEST_F(EraseCommand, RefusesBeforeAnyWork) {
  // The source itself as the output: refused, and the source is untouched.
  test::install_inpainter();
  const auto size = fs::file_size(source);
  fs::create_hard_link(source, media / "link.mp4");
  // The same file under three names. The second differs as text, and the hard link is a separate
  // path that can be recognised only by file identity.
  for (const fs::path& out : {source, media / "." / "source.mp4", media / "link.mp4"}) {
    auto same = erase(out);
    ASSERT_FALSE(same) << out;
    EXPECT_EQ(same.error(), "输出文件不能是源文件本身");
  }
  EXPECT_EQ(fs::file_size(source), size);

  // An unknown mask kind fails while the request is read, so no progress event is sent.
  auto bad_kind = erase(media / "x.mp4", {{"kind", "ellipse"}, {"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}});
  ASSERT_FALSE(bad_kind);
  EXPECT_NE(bad_kind.error().find("unknown variant `ellipse`, expected `rect`"), std::string::npos) << bad_kind.error();
  EXPECT_TRUE(events().empty());

  fs::remove(*data_dir() / "models" / "migan" / "migan.onnx");
  auto no_model = erase(media / "x.mp4");
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "擦除模型（MI-GAN）尚未下载。请在「设置」中下载后再试。");

  // The model is still removed here, so this answer also shows that the source is checked before
  // the model.
  source = media / "gone.mp4";
  auto missing = erase(media / "x.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "源文件不存在");
  EXPECT_TRUE(events().empty());

  // No ffmpeg to start: the system's reason follows the message, without the program's name again.
  source = media / "source.mp4";
  // Puts the model back, so that ffmpeg is the one thing the next call lacks.
  test::install_inpainter();
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", test::make_temp_dir("nobin").c_str(), 1);
  // The PATH is restored before the asserts, since a failing ASSERT returns at once and would
  // leave it changed for later tests.
  auto no_tool = erase(media / "x.mp4");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error(), "ffmpeg 启动失败（确认已安装 ffmpeg）：No such file or directory");
}

TEST(Erase, SpaceNeededForTheFrames) {
  // One second at 10 frames per second counts as 11 frames, one to spare, each at 3 bytes per
  // pixel plus 4096.
  EXPECT_EQ(extracted_frames_bytes(1.0, 10, 320, 240), 11u * (320 * 240 * 3 + 4096));
  // 0.1 s at 29.97 is 2.997 frames, counted as 4.
  EXPECT_EQ(extracted_frames_bytes(0.1, 30000.0 / 1001, 3840, 2160), 4u * (3840ull * 2160 * 3 + 4096));
  // A size too large for 64 bits stops at the maximum. If it wrapped to a small number, a check
  // for free space could pass.
  EXPECT_EQ(extracted_frames_bytes(1e30, 60, 8000, 8000), UINT64_MAX);
}

}  // namespace
}  // namespace tovimar
