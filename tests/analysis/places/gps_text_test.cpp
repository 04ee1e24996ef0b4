// Positions written as text: ISO 6709 tags and drone subtitle lines.
#include "analysis/places/gps_text.hpp"

#include <gtest/gtest.h>

#include "analysis/places/probe_tags.hpp"

namespace tovimar {
namespace {

// Compares presence first, so neither side is read when it is empty. The ASSERT leaves this helper
// alone and the remaining cases still run; the trace names the case that failed.
void expect_position(const std::optional<GpsPosition>& got, std::optional<GpsPosition> want, const std::string& why) {
  SCOPED_TRACE(why);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_DOUBLE_EQ(got->lat, want->lat);
  EXPECT_DOUBLE_EQ(got->lon, want->lon);
}

TEST(Iso6709, Tags) {
  using nlohmann::json;
  // A sign starts a new part: "+35.6895+139.6917+040.000/" gives latitude, longitude and an
  // altitude that is not used. The key must contain "location" in either case. Degrees with
  // minutes are refused, as 3541.37 is no latitude, and so is 0,0, which stands for a missing fix.
  struct Case {
    std::string key;
    json value;
    std::optional<GpsPosition> want;
  } cases[] = {
      {"com.apple.quicktime.location.ISO6709", "+35.6895+139.6917+040.000/", GpsPosition{35.6895, 139.6917}},
      {"location", "+48.8583+002.2945+035.000/", GpsPosition{48.8583, 2.2945}},
      {"location-eng", " -33.8678+151.2073/ ", GpsPosition{-33.8678, 151.2073}},
      {"Location", "+1.5-2.5", GpsPosition{1.5, -2.5}},
      {"xyz", "+35.6895+139.6917/", std::nullopt},                 // key without "location"
      {"location", 35.6895, std::nullopt},                          // a number, not text
      {"location", "+3541.37+13941.50/", std::nullopt},             // degrees and minutes
      {"location", "+35.6895", std::nullopt},                       // one part
      {"location", "+91.0+010.0/", std::nullopt},                   // out of range
      {"location", "+00.00000+000.00000/", std::nullopt},           // no fix
      {"location", "abc+10+20", GpsPosition{10, 20}},               // text before the first sign
      {"location", "+10.1.2+20/", std::nullopt},                    // a part that is no number
      {"location", "+10+-20", std::nullopt},                        // a lone sign is no number
  };
  for (const auto& c : cases) expect_position(parse_iso6709(c.key, c.value), c.want, c.key + " " + c.value.dump());
}

TEST(GpsFromText, Lines) {
  // Two notations are read. Named values need a colon after the key, with spaces allowed, and the
  // misspelt "longtitude" is accepted. The GPS form needs brackets and puts the longitude first,
  // so (113.9452, 22.5361, 18) is latitude 22.5361. Letter case does not matter. A line without a
  // usable position, or with 0,0, passes the search on to the next line.
  struct Case {
    std::string text;
    std::optional<GpsPosition> want;
  } cases[] = {
      {"[latitude: 22.54] [longtitude: 113.95]", GpsPosition{22.54, 113.95}},
      {"1\n00:00:00,000 --> 00:00:01,000\n[iso : 100] [latitude: 22.5431] [longitude: 113.9452] [altitude: 12]\n",
       GpsPosition{22.5431, 113.9452}},
      {"GPS (113.9452, 22.5361, 18)", GpsPosition{22.5361, 113.9452}},
      {"gps(113.9452,22.5361))", GpsPosition{22.5361, 113.9452}},
      {"latitude: 22.54 GPS (113.9452, 22.5361, 18)", std::nullopt},  // latitude without longitude ends the line
      {"latitude=22.5 longitude=113.9", std::nullopt},
      {"GPS 113.9, 22.5", std::nullopt},
      {"GPS (113.9)", std::nullopt},
      {"nothing here\n[LATITUDE : 10.5] [LONGITUDE : -20.25]", GpsPosition{10.5, -20.25}},
      {"[latitude: 0.0] [longitude: 0.0]\nGPS (2.0, 1.0)", GpsPosition{1.0, 2.0}},
  };
  for (const auto& c : cases) expect_position(gps_from_text(c.text), c.want, c.text);
  // The number ends at the first character that cannot belong to it, so "-3.25x" gives -3.25,
  // while an equals sign in place of the colon gives nothing.
  EXPECT_EQ(number_after_key("[latitude: 22.5431]", "latitude"), 22.5431);
  EXPECT_EQ(number_after_key("latitude=22.5", "latitude"), std::nullopt);
  EXPECT_EQ(number_after_key("latitude : -3.25x", "latitude"), -3.25);
}

TEST(GpsFromText, SubtitleBytesAreCutAndDecodedLossily) {
  std::string bytes = "\xff\xfe[latitude: 22.54] [longitude: 113.95]";
  expect_position(gps_from_subtitle_bytes(bytes), GpsPosition{22.54, 113.95}, "invalid UTF-8 before the line");
  // The filler uses up the whole limit, so the position begins just past the cut and must not be
  // found. Without the cut, the line would be read like the one above.
  std::string late(subtitle_file_limit, 'x');
  late += "\n[latitude: 22.54] [longitude: 113.95]";
  expect_position(gps_from_subtitle_bytes(late), std::nullopt, "a line beyond the read limit");
}

TEST(ProbeTags, TagsAndStreams) {
  // The five streams cover what is kept. An index of -1 or 2.0 is not a non-negative integer, so
  // those streams are dropped, while a codec type that is no text just becomes empty. The "z" tag
  // holds a position but its key lacks "location".
  auto probe = read_gps_probe(R"({"streams":[
      {"index":0,"codec_type":"video","codec_tag_string":"avc1","tags":{"handler_name":"x"}},
      {"index":1,"codec_type":"data","codec_tag_string":"gpmd","tags":{"location":"+10.0+020.0/"}},
      {"index":-1,"codec_type":"data"},
      {"index":2.0,"codec_type":"data"},
      {"index":3,"codec_type":7}],
    "format":{"tags":{"b.location":"+35.6895+139.6917/","a.location":"+3541+13941/","z":"+1+2"}}})");
  ASSERT_TRUE(probe);
  // Format tags first, keys in byte order: a.location gives nothing, b.location answers.
  expect_position(probe->tagged, GpsPosition{35.6895, 139.6917}, "format tag");
  // Streams 0, 1 and 3 remain, so the third element carries index 3: a position in this list is
  // not the stream's index.
  ASSERT_EQ(probe->streams.size(), 3u);
  EXPECT_EQ(probe->streams[1].codec_tag_string, "gpmd");
  EXPECT_EQ(probe->streams[2].index, 3u);
  EXPECT_EQ(probe->streams[2].codec_type, "");

  EXPECT_FALSE(read_gps_probe("not json"));
  EXPECT_FALSE(read_gps_probe("{} trailing"));
  // Balanced and valid JSON, but nested 200 deep, which the reader refuses.
  EXPECT_FALSE(read_gps_probe(std::string(200, '[') + std::string(200, ']')));
  // Valid JSON of another shape is not an error; it reads as a probe without tags or streams.
  auto empty = read_gps_probe("[]");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->tagged);
  EXPECT_TRUE(empty->streams.empty());
}

}  // namespace
}  // namespace tovimar
