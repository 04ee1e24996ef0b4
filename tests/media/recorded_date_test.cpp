/*
 * Follows a recorded date from its raw forms to the answer a page gets. Date text is normalized,
 * candidates are picked from ffprobe's JSON, EXIF blocks are read out of five file formats, and
 * recorded_date falls back to the file's own time when there is no camera date. The first two
 * tests are plain tables; the others write files into temporary directories with the EXIF
 * fixtures, and the last one also uses ffmpeg and sends requests through the app's commands.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "app/dispatcher.hpp"
#include "exif_fixtures.hpp"
#include "media/exif.hpp"
#include "media/recorded_date.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using namespace test;

TEST(NormalizeDateText, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
    const char* why;
  };
  // A trailing Z survives, since it marks UTC, while a numeric offset is cut without moving the
  // clock time, so 14:03:11+0200 stays 14:03:11. nullopt means the text is refused. Each field is
  // checked against its own range alone, which is why June 31 passes.
  const std::vector<Case> cases = {
      {"2021:06:05 14:03:11", "2021-06-05T14:03:11", "EXIF form"},
      {"2021-06-05T14:03:11", "2021-06-05T14:03:11", "ISO form"},
      {"2021-06-05T12:03:11.000000Z", "2021-06-05T12:03:11Z", "UTC kept"},
      {"2021-06-05T12:03:11z", "2021-06-05T12:03:11Z", "lower-case z"},
      {"2021-06-05T14:03:11+0200", "2021-06-05T14:03:11", "offset dropped, time unchanged"},
      {"  2021-06-05 14:03:11\u3000", "2021-06-05T14:03:11", "Unicode white space trimmed"},
      {"2021-+6-05T14:03:11", "2021-06-05T14:03:11", "a plus sign before a field's digits"},
      {"2021-06-31T23:59:60", "2021-06-31T23:59:60", "day not checked against the month; leap second"},
      {"2021-06-05T14:03:1", std::nullopt, "18 bytes"},
      {"2021-13-05T14:03:11", std::nullopt, "month 13"},
      {"2021-00-05T14:03:11", std::nullopt, "month 0"},
      {"2021-06-00T14:03:11", std::nullopt, "day 0"},
      {"2021-06-05T24:03:11", std::nullopt, "hour 24"},
      {"2021-06-05T14:60:11", std::nullopt, "minute 60"},
      {"2021-06-05T14:03:61", std::nullopt, "second 61"},
      {"1970-01-01T00:00:00.000000Z", std::nullopt, "placeholder year before 1971"},
      {"0000:00:00 00:00:00", std::nullopt, "empty EXIF date"},
      {"+021-06-05T14:03:11", std::nullopt, "the year has four digits"},
      {"2021-0a-05T14:03:11", std::nullopt, "letter in a field"},
      {"2021-é6-05T14:03:11", std::nullopt, "multi-byte character across a field"},
      {"", std::nullopt, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_date_text(c.input), c.expected) << c.why << ": " << c.input;
}

TEST(ProbeCameraDate, CandidatesInOrder) {
  struct Case {
    std::string json;
    std::optional<std::string> expected;
    const char* why;
  };
  // The format's QuickTime date goes before its creation_time, and the streams come after both. A
  // refused candidate doesn't end the search: the two 1970 placeholders are passed over and the
  // second stream's 2019 date is taken. Values of the wrong type, absent tags and text that isn't
  // JSON give no date rather than a failure.
  const std::vector<Case> cases = {
      {R"({"format":{"tags":{"com.apple.quicktime.creationdate":"2021-06-05T14:03:11+0200",
           "creation_time":"2021-06-05T12:03:11.000000Z"}}})",
       "2021-06-05T14:03:11", "the QuickTime date comes first"},
      {R"({"format":{"tags":{"creation_time":"2021-06-05T12:03:11.000000Z"}}})", "2021-06-05T12:03:11Z",
       "creation_time alone"},
      {R"({"format":{"tags":{"creation_time":"1970-01-01T00:00:00.000000Z"}},
           "streams":[{"tags":{"creation_time":"1970-01-01T00:00:00.000000Z"}},
                      {"tags":{"creation_time":"2019-02-03T04:05:06.000000Z"}}]})",
       "2019-02-03T04:05:06Z", "placeholders skipped, the second stream's time"},
      {R"({"format":{"tags":{"creation_time":5}},"streams":[{}]})", std::nullopt, "not a string; no tags"},
      {R"({"format":{}})", std::nullopt, "no tags at all"},
      {"not json", std::nullopt, "ffprobe gave no JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_camera_date(c.json), c.expected) << c.why;
}

// A JPEG, PNG, WebP, TIFF and HEIF each carrying the same EXIF block must read alike.
TEST(ExifReader, FindsTheBlockInEveryContainer) {
  const auto dir = make_temp_dir("containers");
  const Bytes jpeg = read_bytes(make_still(dir / "plain.jpg", 32, 24));
  const Bytes png = read_bytes(make_still(dir / "plain.png", 32, 24));
  for (bool little : {true, false}) {
    // rational_entry encodes its numbers itself, so it needs the same `little` as the block; ASCII
    // text has no byte order. Two different dates are stored, so the 2021 result below shows that
    // 0x9003 is preferred to 0x9004.
    const Bytes tiff = tiff_block(little, {ascii_entry(0x010F, "Camera")},
                                  {ascii_entry(0x9003, "2021:06:05 14:03:11"), ascii_entry(0x9004, "2020:01:02 03:04:05")},
                                  {ascii_entry(0x0001, "N"), rational_entry(0x0002, {{48, 1}, {51, 1}, {2406, 100}}, little)});
    // The block is a complete TIFF file by itself, so a.tif needs no wrapping.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"a.jpg", jpeg_with_exif(jpeg, tiff)}, {"a.png", png_with_exif(png, tiff)}, {"a.webp", webp_with_exif(tiff)},
        {"a.tif", tiff}, {"a.heic", heif_with_exif(tiff)},
    };
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name + (little ? " little-endian" : " big-endian"));
      write_bytes(dir / name, bytes);
      auto exif = read_exif_file(dir / name);
      ASSERT_TRUE(exif) << exif.error();
      const ExifField* original = exif->find(ExifDirectory::exif, exif_tag::date_time_original);
      ASSERT_TRUE(original);
      EXPECT_EQ(original->strings()->front(), "2021:06:05 14:03:11");
      EXPECT_EQ(exif->find(ExifDirectory::primary, 0x010F)->strings()->front(), "Camera");
      const ExifField* lat = exif->find(ExifDirectory::gps, 0x0002);
      ASSERT_TRUE(lat);
      // Fractions are divided out: 2406/100 is 24.06. Exact comparison works because a correctly
      // rounded division gives the same double as the literal.
      EXPECT_EQ(*lat->rationals(), (std::vector<double>{48, 51, 24.06}));
      EXPECT_EQ(exif->find(ExifDirectory::gps, 0x0001)->strings()->front(), "N");

      auto date = recorded_date(dir / name, "image");
      ASSERT_TRUE(date);
      EXPECT_EQ(date->text, "2021-06-05T14:03:11");
    }
  }
  // A picture without EXIF is an error, just like a missing file, and not an empty result.
  EXPECT_FALSE(read_exif_file(dir / "plain.jpg"));
  EXPECT_FALSE(read_exif_file(dir / "missing.jpg"));
}

// Cut-off and damaged files fail or read partly, never read outside the file.
TEST(ExifReader, SurvivesTruncatedAndCorruptedInput) {
  const Bytes tiff = tiff_block(true, {ascii_entry(0x010F, "Camera")}, {ascii_entry(0x9003, "2021:06:05 14:03:11")},
                                {rational_entry(0x0002, {{1, 1}, {2, 1}, {3, 1}}, true)});
  // Just a start and an end marker, which is enough for jpeg_with_exif because it inserts after
  // the first two bytes.
  const Bytes jpeg_head{0xFF, 0xD8, 0xFF, 0xD9};
  const std::vector<Bytes> files = {jpeg_with_exif(jpeg_head, tiff), webp_with_exif(tiff), tiff, heif_with_exif(tiff)};
  // The fixed seed makes the damage the same on each run, so a failure can be repeated.
  std::mt19937 rng(20);
  for (const auto& file : files) {
    // Tries each proper prefix, from no bytes to one short of the whole. The result is dropped
    // because success and failure are both allowed; what counts is that the call returns.
    for (std::size_t n = 0; n < file.size(); ++n) (void)read_exif_bytes(Bytes(file.begin(), file.begin() + n));
    for (int round = 0; round < 400; ++round) {
      // Each round starts from the intact file and overwrites up to four places, so damage doesn't
      // add up over the 400 rounds.
      Bytes damaged = file;
      for (int k = 0; k < 4; ++k) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
      auto exif = read_exif_bytes(damaged);
      // Damage can hit a type or a count, so each field is asked for as text, fractions and
      // integers, whatever it claims to be.
      if (exif)
        for (const auto* dir : {&exif->primary, &exif->exif, &exif->gps})
          for (const auto& f : *dir) (void)f.strings(), (void)f.rationals(), (void)f.integers();
    }
  }
  // A directory that points back at itself is read once.
  Bytes loop = tiff_block(true, {{0x8769, 4, 1, {8, 0, 0, 0}}}, {});
  auto exif = read_exif_bytes(loop);
  ASSERT_TRUE(exif);
  EXPECT_TRUE(exif->exif.empty());
}

TEST(RecordedDate, ImagesVideosAndFileTimes) {
  const auto dir = make_temp_dir("dates");
  const Bytes jpeg = read_bytes(make_still(dir / "plain.jpg", 32, 24));
  // DateTimeDigitized alone; a DateTimeOriginal that is not ASCII is passed over.
  write_bytes(dir / "digitized.jpg",
              jpeg_with_exif(jpeg, tiff_block(true, {}, {{0x9003, 7, 4, {'2', '0', '2', '1'}},
                                                          ascii_entry(0x9004, "2020:01:02 03:04:05")})));
  // With a camera date, millis is null; the file-time answers below have it the other way round,
  // with text null.
  EXPECT_EQ(write_recorded_date_json(recorded_date(dir / "digitized.jpg", "image")),
            R"({"text":"2020-01-02T03:04:05","millis":null,"source":"camera"})");

  // Both dates are the same instant, written as 14:03:11 and 12:03:11, so the text shows which one
  // was used. ffmpeg's MOV writer needs use_metadata_tags to keep the QuickTime key.
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x24:d=0.2", "-metadata",
              "com.apple.quicktime.creationdate=2021-06-05T14:03:11+0200", "-metadata",
              "creation_time=2021-06-05T12:03:11.000000Z", "-movflags", "use_metadata_tags",
              (dir / "tagged.mov").string()});
  EXPECT_EQ(recorded_date(dir / "tagged.mov", "clip")->text, "2021-06-05T14:03:11");
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x24:d=0.2", "-metadata", "creation_time=2021-06-05T12:03:11Z",
              (dir / "utc.mp4").string()});
  EXPECT_EQ(recorded_date(dir / "utc.mp4", "clip")->text, "2021-06-05T12:03:11Z");

  // No tag: the file's own time, in milliseconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // `before` is taken ahead of this write, so the file's time should lie shortly after it. The
  // bounds below leave 5 seconds of slack backwards and 60 forwards.
  write_text(dir / "notes.mp4", "not a video");
  for (const char* kind : {"clip", "Image", "image"}) {
    auto answer = json::parse(write_recorded_date_json(recorded_date(dir / "notes.mp4", kind)));
    ASSERT_EQ(answer["source"], "file") << kind;
    EXPECT_TRUE(answer["text"].is_null());
    EXPECT_GE(answer["millis"].get<double>(), static_cast<double>(before - 5000)) << kind;
    EXPECT_LE(answer["millis"].get<double>(), static_cast<double>(before + 60000)) << kind;
  }
  // `kind` is compared exactly: "Image" goes through ffprobe, which knows no EXIF date.
  write_bytes(dir / "original.jpg",
              jpeg_with_exif(jpeg, tiff_block(true, {}, {ascii_entry(0x9003, "2021:06:05 14:03:11")})));
  EXPECT_EQ(recorded_date(dir / "original.jpg", "image")->text, "2021-06-05T14:03:11");
  EXPECT_FALSE(recorded_date(dir / "original.jpg", "Image")->text);

  // Only existing absolute regular files are read.
  for (const auto& p : {dir / "gone.jpg", dir, std::filesystem::path("relative.jpg")})
    EXPECT_FALSE(recorded_date(p, "image")) << p;

  HeadlessShell shell;
  App app(shell);
  // A path that is gone is not a command error: the call succeeds with null. Leaving out `kind`,
  // further down, is one.
  auto answer = call_command(app, "recorded_date", {{"path", (dir / "gone.jpg").string()}, {"kind", "image"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The page receives the record's own order.
  auto written = call_command_text(app, "recorded_date", {{"path", (dir / "digitized.jpg").string()}, {"kind", "image"}});
  ASSERT_TRUE(written) << written.error();
  // Compared as raw text, so that the order of the keys counts.
  EXPECT_EQ(*written, R"({"text":"2020-01-02T03:04:05","millis":null,"source":"camera"})");
  auto missing = call_command(app, "recorded_date", {{"path", "/x"}});
  ASSERT_FALSE(missing);
  // The message has to name both the command and the key; find allows other words around them.
  EXPECT_NE(missing.error().find("command recorded_date missing required key kind"), std::string::npos);
}

}  // namespace
}  // namespace tovimar
