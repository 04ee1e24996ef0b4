/*
 * Builds ffmpeg command lines whose inputs are generated by lavfi, so the tests need no media
 * files of their own. Both makers create the target's folder and pass their arguments to
 * run_ffmpeg(), which puts the common options first. They return the path even when ffmpeg fails,
 * as the failure is recorded in the test rather than thrown.
 */
#include "support/media_fixtures.hpp"

#include <gtest/gtest.h>

#include "util/process.hpp"

namespace tovimar::test {

void run_ffmpeg(const std::vector<std::string>& args) {
  ProcessCommand cmd{"ffmpeg", {"-nostdin", "-v", "error", "-y"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = run_process(cmd, {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->success()) << out->stderr_text;
}

std::filesystem::path make_colour_clip(const std::filesystem::path& out,
                                       const std::vector<std::pair<std::string, double>>& parts, bool audio) {
  std::filesystem::create_directories(out.parent_path());
  std::vector<std::string> args;
  std::string graph;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("color=c={}:s=64x48:r=10:d={}", parts[i].first, parts[i].second)});
    // Each colour is an input of its own, numbered from 0. Two parts give
    // "[0:v][1:v]concat=n=2:v=1:a=0[v]".
    graph += fmt::format("[{}:v]", i);
  }
  graph += fmt::format("concat=n={}:v=1:a=0[v]", parts.size());
  double total = 0;
  for (auto& p : parts) total += p.second;
  if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", total)});
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]"});
  // The tone was added after the colours, so its input number equals their count: with two parts
  // it is "2:a".
  if (audio) args.insert(args.end(), {"-map", fmt::format("{}:a", parts.size()), "-c:a", "aac"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
  run_ffmpeg(args);
  return out;
}

std::filesystem::path make_still(const std::filesystem::path& out, int width, int height) {
  std::filesystem::create_directories(out.parent_path());
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=s={}x{}", width, height), "-frames:v", "1", out.string()});
  return out;
}

}  // namespace tovimar::test
