/*
 * Checks how timed cues become SubRip and ASS subtitle text. Small tables pin the time stamps,
 * colours and sidecar path first; then one list of four cues goes through both writers and is
 * compared with the complete expected text, so a change in spacing, field order or rounding shows
 * up. The same list is finally written to disk and read back.
 */
#include <gtest/gtest.h>

#include "editing/subtitles.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

TEST(Subtitles, TimeTexts) {
  struct Case {
    double t;
    const char* srt;
    const char* ass;
  };
  const Case cases[] = {
      {3725.5, "01:02:05,500", "1:02:05.50"},
      {-2, "00:00:00,000", "0:00:00.00"},
      {1.9996, "00:00:02,000", "0:00:02.00"},  // the fraction carries into the seconds
      {0.125, "00:00:00,125", "0:00:00.13"},   // halves away from zero (0.125 is exact)
  };
  // 3725.5 s is 1 h, 2 min and 5.5 s. SRT wants milliseconds after a comma, ASS centiseconds after
  // a point and unpadded hours; a negative time becomes zero.
  for (const auto& c : cases) {
    EXPECT_EQ(srt_time(c.t), c.srt) << c.t;
    EXPECT_EQ(ass_time(c.t), c.ass) << c.t;
  }
}

TEST(Subtitles, ColoursAndSidecarPath) {
  // ASS puts blue, green, red after the alpha byte, so ff8800 turns into 00 00 88 FF. Text without
  // exactly six hex digits falls back to opaque white.
  for (const char* ok : {"ff8800", "#ff8800", "##FF8800"}) EXPECT_EQ(ass_colour(ok), "&H000088FF") << ok;
  for (const char* bad : {"#fff", "#gg0000", "#ff88001", ""}) EXPECT_EQ(ass_colour(bad), "&H00FFFFFF") << bad;
  EXPECT_EQ(srt_sidecar_path("/Movies/Trip.mp4"), "/Movies/Trip.srt");
  EXPECT_EQ(srt_sidecar_path("/tmp/cut"), "/tmp/cut.srt");
}

TEST(Subtitles, SrtAndAssGoldens) {
  SubtitleStyle red_top{40, "#ff0000", "top"};
  SubtitleStyle red_top_again{40, "ff0000", "top"};  // resolves to the same style as red_top
  SubtitleStyle capital{0, "", "Top"};               // "Top" is not "top": bottom
  std::vector<Subtitle> subs = {
      {0.5, 2, "  Hello\nworld  ", std::nullopt},
      {2, 3.25, "Two", red_top},
      {3.25, 4, "Three", red_top_again},
      {4, 5, "Four", capital},
  };
  SubtitleStyle fallback{0, "", ""};
  EXPECT_EQ(srt_text(subs),
            "1\n00:00:00,500 --> 00:00:02,000\nHello\nworld\n\n"
            "2\n00:00:02,000 --> 00:00:03,250\nTwo\n\n"
            "3\n00:00:03,250 --> 00:00:04,000\nThree\n\n"
            "4\n00:00:04,000 --> 00:00:05,000\nFour\n\n");
  // Styles are numbered by first use and shared when they resolve alike: cues 1 and 4 get s0, cues
  // 2 and 3 get s1. Font sizes scale with the height over 1080: 40 * 1920 / 1080 gives 71.
  EXPECT_EQ(ass_text(subs, fallback, 1080, 1920),
            "[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: 1920\nScaledBorderAndShadow: yes\n\n"
            "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, BackColour, Bold, "
            "Alignment, MarginL, MarginR, MarginV, Outline, Shadow, BorderStyle\n"
            "Style: s0,Arial,114,&H00FFFFFF,&H00000000,&H00000000,-1,2,20,20,86,2,0,1\n"
            "Style: s1,Arial,71,&H000000FF,&H00000000,&H00000000,-1,8,20,20,86,2,0,1\n"
            "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
            "Dialogue: 0,0:00:00.50,0:00:02.00,s0,,0,0,0,,Hello\\Nworld\n"
            "Dialogue: 0,0:00:02.00,0:00:03.25,s1,,0,0,0,,Two\n"
            "Dialogue: 0,0:00:03.25,0:00:04.00,s1,,0,0,0,,Three\n"
            "Dialogue: 0,0:00:04.00,0:00:05.00,s0,,0,0,0,,Four\n");

  // Font size floor and the vertical margin at small frames.
  std::vector<Subtitle> tiny = {{0, 1, "x", SubtitleStyle{1, "", ""}}};
  // Size 1 would scale to 0.67 here and is raised to 8. The margins fit 4.5 % of the height,
  // rounded: 32.4 to 32, 10.8 to 11, 48.6 to 49.
  auto at720 = ass_text(tiny, std::nullopt, 1280, 720);
  EXPECT_NE(at720.find("Style: s0,Arial,8,&H00FFFFFF,&H00000000,&H00000000,-1,2,20,20,32,"), std::string::npos);
  EXPECT_NE(ass_text(tiny, std::nullopt, 428, 240).find(",20,20,11,2,0,1"), std::string::npos);
  EXPECT_NE(ass_text(tiny, std::nullopt, 1920, 1080).find(",20,20,49,2,0,1"), std::string::npos);

  auto dir = test::make_temp_dir("subs");
  ASSERT_TRUE(write_srt_sidecar(subs, dir / "a.srt"));
  EXPECT_EQ(test::read_text(dir / "a.srt"), srt_text(subs));
  // The writer does not create a missing parent folder; it reports failure.
  EXPECT_FALSE(write_srt_sidecar(subs, dir / "missing" / "a.srt"));
}

}  // namespace
}  // namespace tovimar
