/*
 * Checks how a reframe, given as keyframed centres plus a crop size, becomes an ffmpeg filter
 * text. even_crop_size settles the window's size, and crop_expression turns its pixel positions
 * over time into nested if(lt(t,...)) terms. reframe_filter joins both with scaling, frame rate
 * and pixel format, and returns no value when the caller should letterbox instead. Texts are
 * compared exactly, so a change in rounding or number format shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "editing/crop_filter.hpp"

namespace tovimar {
namespace {

TEST(CropFilter, EvenSizes) {
  struct Case {
    std::uint32_t limit;
    double wanted;
    std::int64_t size;
  };
  // Sizes are rounded, lowered to an even number and kept between 2 and the limit: 607.5 becomes
  // 608, 3 becomes 2, and a limit of 1081 allows 1080. NaN falls to the minimum. Even sizes matter
  // because yuv420p halves both chroma dimensions.
  const Case cases[] = {{1920, 607.5, 608}, {1920, 3, 2}, {1920, 1, 2}, {1920, 5000, 1920},
                        {1081, 1081, 1080}, {1920, std::nan(""), 2}, {1920, 1e300, 1920}};
  for (const auto& c : cases) EXPECT_EQ(even_crop_size(c.limit, c.wanted), c.size) << c.wanted;
}

TEST(CropFilter, FilterTextsForKeyframeTables) {
  FrameSize portrait{1080, 1920};
  struct Case {
    const char* why;
    // Keyframes are {time, centre x, centre y}, followed by the crop's width and height as
    // fractions of the source.
    ClipReframe reframe;
    std::optional<std::string> filter;
  };
  // Positions are the centre minus half the crop: 0.5 * 1920 - 304 = 656 and 0.6 * 1920 - 304 =
  // 848, hence the slope of 192 over 2 s. In the second case the shift is only 0.384 pixel, so a
  // constant is written.
  const Case cases[] = {
      {"moving window",
       {{{0, 0.5, 0.5}, {2, 0.6, 0.5}}, 0.31640625, 1},
       "crop=608:1080:x='if(lt(t,0.000),656.0,if(lt(t,2.000),656.0+(192.0)*(t-0.000)/2.000,848.0))':y='0.0',"
       "scale=1080:1920,setsar=1,fps=30,format=yuv420p"},
      {"within half a pixel is constant",
       {{{0, 0.5, 0.5}, {1, 0.5002, 0.5}}, 0.5, 1},
       "crop=960:1080:x='480.0':y='0.0',scale=1080:1920,setsar=1,fps=30,format=yuv420p"},
      {"near-equal times merge, the first kept",
       {{{1.0, 0.25, 0.5}, {1.0000005, 0.75, 0.5}}, 0.5, 1},
       "crop=960:1080:x='0.0':y='0.0',scale=1080:1920,setsar=1,fps=30,format=yuv420p"},
      {"centres at the edges clamp",
       {{{0, 0, 0}, {1, 1, 1}}, 0.5, 0.5},
       "crop=960:540:x='if(lt(t,0.000),0.0,if(lt(t,1.000),0.0+(960.0)*(t-0.000)/1.000,960.0))':"
       "y='if(lt(t,0.000),0.0,if(lt(t,1.000),0.0+(540.0)*(t-0.000)/1.000,540.0))',"
       "scale=1080:1920,setsar=1,fps=30,format=yuv420p"},
      {"three keys", {{{0, 0.25, 0.5}, {1, 0.75, 0.5}, {3, 0.25, 0.5}}, 0.5, 1},
       "crop=960:1080:x='if(lt(t,0.000),0.0,if(lt(t,1.000),0.0+(960.0)*(t-0.000)/1.000,"
       "if(lt(t,3.000),960.0+(-960.0)*(t-1.000)/2.000,0.0)))':y='0.0',scale=1080:1920,setsar=1,fps=30,format=yuv420p"},
      {"crop above 1 is the whole width", {{{0, 0.5, 0.5}}, 1.5, 0.5},
       "crop=1920:540:x='0.0':y='270.0',scale=1080:1920,setsar=1,fps=30,format=yuv420p"},
      {"nearly whole frame letterboxes", {{{0, 0.5, 0.5}}, 0.9995, 0.9995}, std::nullopt},
      {"no keyframes letterboxes", {{}, 0.5, 1}, std::nullopt},
  };
  MediaProbe source{1920, 1080, 30.0, 10.0};
  for (const auto& c : cases) EXPECT_EQ(reframe_filter(c.reframe, source, portrait, 30), c.filter) << c.why;

  ClipReframe r{{{0, 0.5, 0.5}}, 0.5, 1};
  EXPECT_FALSE(reframe_filter(std::nullopt, source, portrait, 30));
  EXPECT_FALSE(reframe_filter(r, std::nullopt, portrait, 30)) << "no probe: letterbox";
  // One pixel cannot hold the smallest even width of 2.
  EXPECT_FALSE(reframe_filter(r, MediaProbe{1, 1080, {}, {}}, portrait, 30)) << "one pixel wide: letterbox";
  EXPECT_NE(reframe_filter(r, source, portrait, 29.97)->find(",fps=29.97,"), std::string::npos);
  EXPECT_EQ(crop_expression({}), "0");
  // A zero time step is replaced by a millisecond instead of dividing by zero.
  EXPECT_EQ(crop_expression({{2, 10}, {1, 20}}), "if(lt(t,2.000),10.0,if(lt(t,1.000),10.0+(10.0)*(t-2.000)/0.001,20.0))");
}

}  // namespace
}  // namespace tovimar
