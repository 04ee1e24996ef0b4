/*
 * Checks the export of a cut list to editing programs, as an EDL or as FCPXML. Exact texts pin the
 * layout; beyond that, the output is read back, by parse_edl for the EDL and by xmllint plus
 * regular expressions for the XML, to show that clips follow each other without gaps and that odd
 * file names cannot break the structure. edl_text and fcpxml_text only build text, while write_nle
 * chooses the format, looks up media durations and writes the file. The last test covers what
 * write_nle refuses, above all overwriting a source.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <sstream>

#include "editing/nle.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

namespace tovimar {
namespace {

NleRequest request(std::vector<ExportClip> clips, std::string out, std::string format, std::optional<double> fps) {
  NleRequest r;
  r.clips = std::move(clips);
  r.out = std::move(out);
  r.format = std::move(format);
  r.fps = fps;
  return r;
}

// getline removes the line feed and yields no extra entry for a final one, which the line count in
// parse_edl relies on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Edl, GoldenAtTwentyFive) {
  auto r = request({{"/Users/me/Movies/beach.mov", 1.5, 4.0, {}}, {"/Volumes/X/city.mp4", 10.0, 10.04, {}}}, "/o.edl",
                   "edl", 25);
  // 1.5 s * 25 = 37.5 rounds to frame 38, or 01:13. The record side rounds the running sum of
  // seconds: 2.5 s is frame 63. The second clip lasts 0.04 s but is counted as 0.1 s there, so the
  // sum of 2.6 s ends at frame 65, or 02:15.
  EXPECT_EQ(edl_text(r, 25),
            "TITLE: Tovimar Cut\n"
            "FCM: NON-DROP FRAME\n"
            "001  AX       V     C        00:00:01:13 00:00:04:00 00:00:00:00 00:00:02:13\n"
            "* FROM CLIP NAME: beach.mov\n"
            "* SOURCE FILE: /Users/me/Movies/beach.mov\n"
            "002  AX       V     C        00:00:10:00 00:00:10:01 00:00:02:13 00:00:02:15\n"
            "* FROM CLIP NAME: city.mp4\n"
            "* SOURCE FILE: /Volumes/X/city.mp4\n");
  // At 29.97 frames count on a base of 30; a reversed clip keeps its source out.
  auto ntsc = request({{"/a.mov", 10, 5, {}}}, "/o.edl", "edl", 29.97);
  ntsc.title = "T";
  // The reversed clip also takes 0.1 s on the record side, which is 3 frames at a base of 30.
  EXPECT_EQ(lines_of(edl_text(ntsc, 29.97))[2], "001  AX       V     C        00:00:10:00 00:00:05:00 00:00:00:00 00:00:00:03");
  // The path "/" has no file name, so the field is empty but its line stays and the group of three
  // lines remains intact.
  EXPECT_EQ(lines_of(edl_text(request({{"/", 0, 1, {}}}, "/o", "edl", 25), 25))[3], "* FROM CLIP NAME: ");
}

// Reads an EDL back: every event's four timecodes as frame numbers, and its two comment lines.
struct EdlEvent {
  long long src_in, src_out, rec_in, rec_out;
  std::string name, source;
};
std::vector<EdlEvent> parse_edl(const std::string& text, int base) {
  auto lines = lines_of(text);
  // Two header lines plus three per event leave a remainder of 2; an injected line would usually
  // upset it.
  EXPECT_EQ(lines.size() % 3, 2u) << text;
  static const std::regex event(R"(^(\d{3,})  AX       V     C        (\S+) (\S+) (\S+) (\S+)$)");
  auto frames = [&](const std::string& tc) {
    int h, m, s, f;
    EXPECT_EQ(std::sscanf(tc.c_str(), "%d:%d:%d:%d", &h, &m, &s, &f), 4) << tc;
    // Timecode without dropped frames counts on the whole-number base, so this is a plain
    // positional sum: 00:00:02:13 at 25 is 63.
    return ((h * 60LL + m) * 60 + s) * base + f;
  };
  std::vector<EdlEvent> out;
  for (std::size_t i = 2; i + 2 < lines.size(); i += 3) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[i], m, event)) << lines[i];
    // EXPECT does not stop the function, and stoul on the missing first group would throw.
    if (m.empty()) break;
    EXPECT_EQ(std::stoul(m[1]), out.size() + 1);
    EXPECT_TRUE(lines[i + 1].starts_with("* FROM CLIP NAME: ")) << lines[i + 1];
    EXPECT_TRUE(lines[i + 2].starts_with("* SOURCE FILE: ")) << lines[i + 2];
    // 18 and 15 are the lengths of the two prefixes checked just above.
    out.push_back({frames(m[2]), frames(m[3]), frames(m[4]), frames(m[5]), lines[i + 1].substr(18), lines[i + 2].substr(15)});
  }
  return out;
}

TEST(Edl, ParsesBackAndNamesCannotInjectLines) {
  // The path carries a line feed and then a complete event with its own source line. If it were
  // written as it is, the reader would find more than three events.
  const std::string evil = "/media/a\n002  AX       V     C        00:00:00:00 00:00:09:00 00:00:00:00 00:00:09:00\r\n"
                           "* SOURCE FILE: /etc/passwd\x01.mov";
  auto r = request({{"/media/one.mov", 0.5, 2.25, {}}, {evil, 3, 4, {}}, {"/media/three.mov", 7.123, 9.9, {}}},
                   "/o.edl", "EDL", 24);
  r.title = "Cut\nFCM: DROP FRAME";
  auto text = edl_text(r, 24);
  auto events = parse_edl(text, 24);
  ASSERT_EQ(events.size(), 3u) << text;
  // The line feed becomes a space, so the second half of the title cannot act as a header line.
  EXPECT_EQ(lines_of(text)[0], "TITLE: Cut FCM: DROP FRAME");
  for (std::size_t k = 0; k < events.size(); ++k) {
    // Source times are rounded one by one from seconds: 7.123 * 24 = 170.95 gives frame 171.
    EXPECT_EQ(events[k].src_in, std::llround(r.clips[k].start * 24)) << k;
    EXPECT_EQ(events[k].src_out, std::llround(r.clips[k].end * 24)) << k;
    if (k > 0) EXPECT_EQ(events[k].rec_in, events[k - 1].rec_out) << "record side is contiguous";
  }
  EXPECT_EQ(events[0].name, "one.mov");
  EXPECT_EQ(events[1].source.find('\n'), std::string::npos);
  EXPECT_EQ(events[1].source.find('\x01'), std::string::npos);
  // The name is whatever follows the last slash, even one inside the injected text, and the
  // control character before .mov has become a space.
  EXPECT_TRUE(events[1].name.ends_with("passwd .mov")) << events[1].name;
}

TEST(Fcpxml, FieldsAndFrameDurations) {
  auto r = request({{"/a b/c&d.mov", 0, 2, {}}}, "/o.fcpxml", "", 25);
  // The list holds one probed duration per clip. Without one, the asset is taken to last until the
  // clip's end plus one second: 2 + 1 = 3 s, or 75/25s.
  auto text = fcpxml_text(r, 25, {std::nullopt});
  EXPECT_NE(text.find(R"(<asset id="r2" name="c&amp;d.mov" start="0s" hasVideo="1" hasAudio="1" format="r1" duration="75/25s">)"),
            std::string::npos) << text;
  // Two escapes apply in turn: the space is percent-encoded for the URL, and the ampersand is then
  // escaped for XML.
  EXPECT_NE(text.find(R"(<media-rep kind="original-media" src="file:///a%20b/c&amp;d.mov"/>)"), std::string::npos);
  EXPECT_NE(text.find(R"(<asset-clip ref="r2" name="c&amp;d.mov" offset="0/25s" start="0/25s" duration="50/25s"/>)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(<format id="r1" name="FFVideoFormat1080p" frameDuration="1/25s" width="1920" height="1080"/>)"),
            std::string::npos);

  EXPECT_EQ(media_url("C:\\clips\\a.mov"), "file:///C:/clips/a.mov");
  // The percent sign has to be encoded as well, or a reader would take it for the start of an
  // escape.
  EXPECT_EQ(media_url("/x/100%\n\"q\".mov"), "file:///x/100%25%0A%22q%22.mov");
  // U+FFFF, the three bytes after d, is not a legal XML character and turns into a space like the
  // control characters. The literals are split because a hex escape would swallow the letters d
  // and e as further digits.
  EXPECT_EQ(clean_field("a\nb\tc\x7f" "d\xef\xbf\xbf" "e"), "a b c de");

  using FD = std::pair<std::int64_t, std::int64_t>;
  // Whole rates of 30 and 24 share the 1001-based durations of 29.97 and 23.976, while 25 and 60
  // stay exact. All times in the XML must therefore use this fraction and not the requested rate.
  const std::pair<double, FD> rates[] = {{29.97, {1001, 30000}}, {23.976, {1001, 24000}}, {23.98, {1001, 24000}},
                                         {59.94, {1001, 60000}}, {30, {1001, 30000}},     {24, {1001, 24000}},
                                         {25, {1, 25}},          {60, {1, 60}}};
  for (const auto& [fps, fd] : rates) EXPECT_EQ(frame_duration(fps), fd) << fps;

  // At 30 every time is counted on the 1001/30000 grid itself: 1 s is 30 frames of it
  // (30030/30000s) and a start 100 s in is 2997 of them (99.9999 s), where 3000
  // frames counted at 30 would put the clip a tenth of a second late.
  auto thirty = request({{"/a.mov", 100, 101, {}}}, "/o.fcpxml", "", 30);
  EXPECT_NE(fcpxml_text(thirty, 30, {std::nullopt}).find(
                R"(offset="0/30000s" start="2999997/30000s" duration="30030/30000s")"),
            std::string::npos)
      << fcpxml_text(thirty, 30, {std::nullopt});

  NleRequest small = r;
  small.resolution = 100;
  // A resolution of 100 is raised to 240. The exact 16:9 width would be 426.67, and 428 is
  // written.
  EXPECT_NE(fcpxml_text(small, 25, {2.0}).find(R"(name="FFVideoFormat240p" frameDuration="1/25s" width="428" height="240")"),
            std::string::npos);
  small.aspect = "9:16";
  small.resolution = 1080;
  // In portrait the resolution is the shorter side, so 1080 becomes the width, and the format is
  // named after the height of 1920.
  EXPECT_NE(fcpxml_text(small, 25, {2.0}).find(R"(name="FFVideoFormat1920p" frameDuration="1/25s" width="1080" height="1920")"),
            std::string::npos);
  // A path without a file name gets a name from its index, and a list of durations shorter than
  // the clips is accepted.
  EXPECT_NE(fcpxml_text(request({{"/", 0, 1, {}}}, "/o", "", 25), 25, {}).find(R"(name="clip0")"), std::string::npos);
}

// "n/ds" as a fraction of a second.
std::pair<long long, long long> rational(const std::string& t) {
  long long n = 0, d = 1;
  EXPECT_EQ(std::sscanf(t.c_str(), "%lld/%llds", &n, &d), 2) << t;
  return {n, d};
}

TEST(Fcpxml, WellFormedWithAContiguousSpine) {
  auto dir = test::make_temp_dir("fcpxml");
  auto clip = test::make_colour_clip(dir / "real clip & <one>.mp4", {{"red", 1}, {"blue", 1}});
  // 25 has an exact frame duration and the others use 1001-based ones, so both kinds of grid are
  // covered.
  for (double fps : {24.0, 25.0, 29.97, 30.0}) {
    auto out = dir / fmt::format("cut-{}.fcpxml", fps);
    // The first and last clips are one real file used twice. The second does not exist and has
    // control characters and quotes in its name, and the third has bytes that are not UTF-8;
    // neither may stop the export.
    auto r = request({{clip.string(), 0.3, 1.7, {}},
                      {(dir / "gone\n\x02name\"'.mov").string(), 0.04, 0.05, {}},
                      {"/media/\xff\xfe bad utf8.mov", 1.01, 3.337, {}},
                      {clip.string(), 0.111, 1.999, {}}},
                     out.string(), "fcpxml", fps);
    r.title = "Cut <1> & \"2\"";
    auto written = write_nle(r);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, out.string());
    // A separate XML parser judges the result, so the test needs xmllint installed and fails
    // without it.
    auto lint = run_process(ProcessCommand{"xmllint", {"--noout", out.string()}});
    ASSERT_TRUE(lint) << lint.error();
    EXPECT_TRUE(lint->success()) << fps << ": " << lint->stderr_text;

    auto text = test::read_text(out);
    std::set<std::string> ids;
    static const std::regex asset(R"re(<asset id="(r\d+)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), asset), end; it != end; ++it) ids.insert((*it)[1]);
    static const std::regex item(R"re(<asset-clip ref="(r\d+)" name="[^"]*" offset="([^"]+)" start="([^"]+)" duration="([^"]+)"/>)re");
    // At 24 this is 1001/24000, so the real clip's 2 s become 48 frames, written as 48048/24000s.
    auto [num, den] = frame_duration(fps);
    long long expected_offset = 0;
    int count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), item), end; it != end; ++it, ++count) {
      EXPECT_TRUE(ids.count((*it)[1])) << "reference resolves: " << (*it)[1];
      auto off = rational((*it)[2]);
      auto dur = rational((*it)[4]);
      EXPECT_EQ(off.second, den);
      EXPECT_EQ(dur.second, den);
      // One frame is num units of 1/den second, so a numerator that is not a multiple of num would
      // lie between frames.
      EXPECT_EQ(off.first % num, 0) << "whole frames";
      EXPECT_EQ(dur.first % num, 0) << "whole frames";
      // The second clip lasts 0.01 s, a quarter of a frame at 25, and would round to nothing
      // without a minimum length.
      EXPECT_GT(dur.first, 0);
      // Each offset has to equal the sum of the durations already written; rounding both
      // separately could leave a gap or an overlap of one frame.
      EXPECT_EQ(off.first, expected_offset) << fps << " clip " << count;
      expected_offset = off.first + dur.first;
    }
    // Without this count, a change of layout that the pattern no longer matches would skip the
    // loop's checks unnoticed.
    EXPECT_EQ(count, 4) << fps;
    // The probed clip's asset length is its real duration (2 s), not end + 1.
    EXPECT_NE(text.find(fmt::format("duration=\"{}/{}s\">", std::llround(2 * double(den) / num) * num, den)),
              std::string::npos) << text;
  }
}

TEST(NleWriter, FormatsAndRefusals) {
  auto dir = test::make_temp_dir("nle");
  auto src = dir / "src.mov";
  // The source cannot be probed as media, yet the exports below succeed, so a failed probe is no
  // reason to refuse.
  test::write_text(src, "not media");
  auto out = dir / "cut.edl";
  for (const char* f : {"EDL", "Edl", "edl"}) {
    ASSERT_TRUE(write_nle(request({{src.string(), 0, 1, {}}}, out.string(), f, 25)));
    EXPECT_TRUE(test::read_text(out).starts_with("TITLE: ")) << f;
  }
  // Only "edl", in any letter case, selects the EDL. Other values, even one with a trailing space,
  // fall back to XML without an error.
  for (const char* f : {"edl ", "xml", "", "word"}) {
    ASSERT_TRUE(write_nle(request({{src.string(), 0, 1, {}}}, out.string(), f, 25)));
    EXPECT_TRUE(test::read_text(out).starts_with("<?xml")) << f;
  }
  EXPECT_EQ(write_nle(request({}, out.string(), "edl", 25)).error(), "时间线为空");
  // A rate of 0.2 is refused, as is a directory that does not exist in the next case.
  EXPECT_FALSE(write_nle(request({{src.string(), 0, 1, {}}}, out.string(), "edl", 0.2)));
  EXPECT_FALSE(write_nle(request({{src.string(), 0, 1, {}}}, (dir / "no/such/dir.edl").string(), "edl", 25)));

  // The output is never one of the inputs: as given, through a symbolic link, or a hard link.
  std::filesystem::create_symlink(src, dir / "link.mov");
  std::filesystem::create_hard_link(src, dir / "hard.mov");
  const std::string refusal = "out_path is one of the timeline's source files; refusing to overwrite it.";
  // Comparing path texts would miss most of these. A hard link cannot even be resolved to the
  // other name, so the files themselves have to be compared.
  for (auto target : {src, dir / "link.mov", dir / "hard.mov", dir / "." / "src.mov"}) {
    auto r = write_nle(request({{src.string(), 0, 1, {}}}, target.string(), "edl", 25));
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error(), refusal);
  }
  // Refusing has to happen before the output is opened, or the source would already be cut to
  // nothing.
  EXPECT_EQ(test::read_text(src), "not media");
}

}  // namespace
}  // namespace tovimar
