/*
 * Checks the command that finishes a film: its sound is mixed with optional background music and
 * narration, brought to a fixed loudness and written next to a copied or subtitled picture.
 * mix_audio_graph builds the filter graph for the extra tracks, merge_intervals supplies the spans
 * in which music is lowered, and final_mix_command wraps both into ffmpeg arguments. Input order
 * is the contract between them, since the graph names inputs by number: film 0, then music if
 * present, then narration. The last test covers how ffmpeg's error output is shortened for
 * messages.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "editing/final_mix.hpp"
#include "editing/render_tools.hpp"

namespace tovimar {
namespace {

// The arguments after the film's input, up to the output.
std::vector<std::string> args_after_inputs(const FinalMix& mix) {
  auto cmd = final_mix_command(mix);
  // The slice starts at the first -i itself, so the film's path is element 1 and further inputs
  // begin at element 2.
  auto it = std::find(cmd.args.begin(), cmd.args.end(), "-i");
  std::vector<std::string> out(it, cmd.args.end());
  return out;
}

TEST(FinalMix, Arguments) {
  FinalMix plain{"/w", "/w/film.mp4", "/o/out.mp4", std::nullopt, std::nullopt, {}, false};
  EXPECT_EQ(args_after_inputs(plain),
            (std::vector<std::string>{"-i", "file:/w/film.mp4", "-af", "loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000,aformat=channel_layouts=stereo",
                                      "-c:a", "aac", "-b:a", "192k", "-c:v", "copy", "-movflags", "+faststart", "-f",
                                      "mp4", "file:/o/out.mp4"}));
  auto head = final_mix_command(plain);
  EXPECT_EQ(std::vector<std::string>(head.args.begin(), head.args.begin() + 4),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-y"}));
  EXPECT_EQ(head.cwd, fs::path("/w"));

  FinalMix bg = plain;
  // After the path come volume, start within the music file, delay in the film and length, all
  // times in seconds. The delay of 2.5 becomes adelay=2500 because that filter counts
  // milliseconds.
  bg.background = AudioTrack{"/m/bg.wav", 0.5, 10, 2.5, 30};
  auto a = args_after_inputs(bg);
  EXPECT_EQ(std::vector<std::string>(a.begin() + 2, a.begin() + 8),
            (std::vector<std::string>{"-ss", "10.000", "-t", "30.000", "-i", "file:/m/bg.wav"}));
  EXPECT_EQ(*mix_audio_graph(bg),
            "[1:a]volume=0.500,adelay=2500:all=1[bg];[0:a][bg]amix=inputs=2:duration=first:dropout_transition=0[a]");

  FinalMix narrated = bg;
  narrated.duck = true;
  // Narration entries are path, start, duration and volume. The spans 0-2, 1.5-3 and
  // 3.0000005-4.0000005 merge into one lowered stretch from 0 to 4, where the music plays at 0.5 *
  // 0.25. The entry of zero length adds no span but is still mixed, and 1.0005 is close enough to
  // 1 to need no volume filter.
  narrated.narration = {{"/n0.wav", 0, 2, 1}, {"/n1.wav", 1.5, 1.5, 1.0005}, {"/n2.wav", 3.0000005, 1, 0.8},
                        {"/n3.wav", 2.25, 0, 1}};
  EXPECT_EQ(*mix_audio_graph(narrated),
            "[1:a]volume=0.500,adelay=2500:all=1,volume=enable='between(t,0.000,4.000)':volume=0.250[bg];"
            "[2:a]adelay=0:all=1[n0];[3:a]adelay=1500:all=1[n1];[4:a]volume=0.800,adelay=3000:all=1[n2];"
            "[5:a]adelay=2250:all=1[n3];"
            "[n0][n1][n2][n3]amix=inputs=4:duration=longest:dropout_transition=0:normalize=0[narr];"
            "[0:a][bg][narr]amix=inputs=3:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]");

  FinalMix voice_only = plain;
  voice_only.duck = true;  // nothing to lower without a background track
  voice_only.narration = {{"/n0.wav", 1, 2, 1}};
  // The bare name works because the command runs in the work directory, checked above as cwd.
  voice_only.script = "subs.ass";
  EXPECT_EQ(*mix_audio_graph(voice_only),
            "[1:a]adelay=1000:all=1[n0];[n0]amix=inputs=1:duration=longest:dropout_transition=0:normalize=0[narr];"
            "[0:a][narr]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]");
  auto v = final_mix_command(voice_only).args;
  auto fc = std::find(v.begin(), v.end(), "-filter_complex");
  ASSERT_NE(fc, v.end());
  EXPECT_TRUE(fc[1].starts_with("[0:v]ass=subs.ass[v];[1:a]")) << fc[1];
  // With a graph in use, the loudness chain moves from -af to the graph's end, because ffmpeg does
  // not allow both on one stream.
  EXPECT_TRUE(fc[1].ends_with(";[a]loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000,aformat=channel_layouts=stereo[aout]")) << fc[1];
  EXPECT_EQ(fc[2], "-map");
  EXPECT_EQ(fc[3], "[v]");
}

TEST(FinalMix, MergedDuckingSpans) {
  // Input may be unsorted. A gap of half a microsecond is closed, while the empty {7, 7} and the
  // reversed {8, 7.5} are dropped.
  auto m = merge_intervals({{5, 6}, {0, 2}, {1.5, 3}, {3.0000005, 4}, {7, 7}, {8, 7.5}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[0].end, 4);
  EXPECT_EQ(m[1].start, 5);
  EXPECT_EQ(m[1].end, 6);
}

TEST(RenderTools, StderrTail) {
  EXPECT_EQ(stderr_tail(""), "未知错误");
  EXPECT_EQ(stderr_tail(" \n\t\r\n"), "未知错误");
  // The last four lines that are not blank are kept, and the carriage return after 2 must not
  // count as content.
  EXPECT_EQ(stderr_tail("1\n2\r\n\n3\n4\n5\n6"), "3 | 4 | 5 | 6");
  // A byte that is not valid UTF-8 becomes U+FFFD, so the message can go into JSON or a user
  // interface.
  EXPECT_EQ(stderr_tail("bad \xff byte\n"), "bad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace tovimar
