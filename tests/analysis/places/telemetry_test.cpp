// Positions in GoPro GPMF and DJI protobuf telemetry, and the acceptance test.
#include "analysis/places/telemetry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "analysis/places/telemetry_bytes.hpp"

namespace tovimar {
namespace {

using test::Bytes;
using test::be16;
using test::be32;
using test::concat;
using test::gpmf_nest;
using test::gpmf_record;
using test::pb_bytes_field;
using test::pb_double_field;
using test::pb_varint_field;

// Stops after comparing presence when no position is wanted, so got is never dereferenced while
// empty.
void expect_position(const std::optional<GpsPosition>& got, std::optional<GpsPosition> want, const std::string& why) {
  SCOPED_TRACE(why);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_NEAR(got->lat, want->lat, 1e-6);
  EXPECT_NEAR(got->lon, want->lon, 1e-6);
}

// The limits themselves are valid. Near 0, 0 a position is refused only when both values lie
// within 0.0001 of zero; one value of 0.00011 is enough to pass.
TEST(ValidPosition, BoundsAndNullIsland) {
  struct Case {
    double lat, lon;
    bool ok;
  } cases[] = {
      {90, 180, true},           {-90, -180, true},      {90.0001, 0, false},     {0, 180.0001, false},
      {0, 0, false},             {0.0001, 0.0001, false}, {0.00011, 0, true},      {0, -0.00011, true},
      {NAN, 10, false},          {10, INFINITY, false},  {48.8584, 2.2945, true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_position(c.lat, c.lon), c.ok) << c.lat << ", " << c.lon;
}

// Makes 18 samples of five 32-bit values, 360 bytes in all, which must agree with the size 20 and
// repeat 18 in the header that gps5 writes.
Bytes gps5_payload(std::int64_t lat, std::int64_t lon) {
  Bytes samples;
  for (int i = 0; i < 18; ++i) {
    auto one = be32({lat, lon, 10000, 0, 0});
    samples.insert(samples.end(), one.begin(), one.end());
  }
  return samples;
}

Bytes gpsf(std::uint32_t fix) { return gpmf_record("GPSF", 'L', 4, 1, be32({fix})); }
Bytes scal5() { return gpmf_record("SCAL", 'l', 4, 5, be32({10000000, 10000000, 1000, 1000, 100})); }
Bytes gps5() { return gpmf_record("GPS5", 'l', 20, 18, gps5_payload(377749000, -1224194000)); }
// One GPS9 sample of 32 bytes: latitude, longitude, ... and the fix as u16 at offset 30.
Bytes gps9(std::uint16_t fix, std::size_t size = 32) {
  // Seven 32-bit values take 28 bytes and the first u16 two more, which puts the fix at offset 30.
  Bytes payload = concat({be32({377749000, -1224194000, 0, 0, 0, 0, 0}), be16({0, fix})});
  // A size of 8 keeps just latitude and longitude and cuts the fix off.
  payload.resize(size);
  return gpmf_record("GPS9", 'l', static_cast<std::uint8_t>(size), 1, payload);
}

// Pins down how fix, scale and samples act together. A fix of 0 skips the samples and lets reading
// go on, while GPS5 without a scale ends its list even if a good pair follows. The fix does not
// carry over: after a list with fix 0, a second list without GPSF still answers. A full GPS9 goes
// by its own fix instead of GPSF. In the 16-bit case 377749 / 10000 gives 37.7749.
TEST(Gpmf, Cases) {
  const GpsPosition sf{37.7749, -122.4194};
  struct Case {
    std::string why;
    Bytes bytes;
    std::optional<GpsPosition> want;
  } cases[] = {
      {"nested list with fix 3, scale and GPS5", gpmf_nest("DEVC", concat({gpsf(3), scal5(), gps5()})), sf},
      {"fix 0 skips every GPS5 record", gpmf_nest("DEVC", concat({gpsf(0), scal5(), gps5()})), std::nullopt},
      {"GPS5 before any SCAL ends the list", gpmf_nest("DEVC", concat({gps5(), scal5(), gps5()})), std::nullopt},
      {"a skipped record lets a later list answer",
       concat({gpmf_nest("DEVC", concat({gpsf(0), scal5(), gps5()})), gpmf_nest("DEVC", concat({scal5(), gps5()}))}), sf},
      {"GPS9 with fix 3 is used", concat({gpsf(0), scal5(), gps9(3)}), sf},
      {"GPS9 with fix 0 is skipped", concat({gpsf(3), scal5(), gps9(0)}), std::nullopt},
      {"GPS9 shorter than 32 bytes ignores GPSF", concat({gpsf(0), scal5(), gps9(0, 8)}), sf},
      {"single SCAL divides both", concat({gpmf_record("SCAL", 'l', 4, 1, be32({10000000})), gps5()}),
       GpsPosition{37.7749, -122.4194}},
      {"16-bit signed scale", concat({gpmf_record("SCAL", 's', 2, 2, be16({10000, 10000})),
                                     gpmf_record("GPS5", 'l', 20, 1, be32({377749, -1224194, 0, 0, 0}))}),
       GpsPosition{37.7749, -122.4194}},
      {"unknown scale type gives an empty scale", concat({gpmf_record("SCAL", 'f', 4, 2, be32({1, 1})), gps5()}),
       std::nullopt},
      {"zero scale skips", concat({gpmf_record("SCAL", 'l', 4, 2, be32({0, 10})), gps5()}), std::nullopt},
      {"fewer than 8 bytes", Bytes{'G', 'P', 'S', '5'}, std::nullopt},
  };
  for (const auto& c : cases) expect_position(gpmf_position(c.bytes), c.want, c.why);
}

TEST(Gpmf, MalformedInputEndsTheList) {
  // A repeat count that carries the payload past the end.
  Bytes cut = concat({scal5(), gps5()});
  // Leaves 320 of the 360 payload bytes, so 16 whole samples are still there, but the record is
  // refused because its header promises more.
  cut.resize(cut.size() - 40);
  expect_position(gpmf_position(cut), std::nullopt, "payload past the end");
  // Nested lists far deeper than real streams are passed over, not recursed into.
  Bytes deep = concat({scal5(), gps5()});
  // Each level adds an 8-byte header, so 5000 levels around 396 bytes come to 40396, which still
  // fits the 16-bit length. The nesting alone is what makes the result empty.
  for (int i = 0; i < 5000; ++i) deep = gpmf_nest("DEVC", deep);
  expect_position(gpmf_position(deep), std::nullopt, "deep nesting");
  Bytes shallow = concat({scal5(), gps5()});
  for (int i = 0; i < 5; ++i) shallow = gpmf_nest("DEVC", shallow);
  expect_position(gpmf_position(shallow), GpsPosition{37.7749, -122.4194}, "five levels");
}

// An empty unit leaves field 1 out altogether, which the reader treats differently from a unit of
// 0.
Bytes coordinates(std::optional<std::uint64_t> unit, double lat, double lon) {
  Bytes out = unit ? pb_varint_field(1, *unit) : Bytes{};
  return concat({out, pb_double_field(2, lat), pb_double_field(3, lon)});
}

// Each level is a bytes field holding the message so far; with 0 levels the message comes back
// unchanged.
Bytes wrapped(Bytes message, int levels) {
  for (int i = 0; i < levels; ++i) message = pb_bytes_field(5, message);
  return message;
}

// Unit 0 means radians, so 0.5 becomes 28.647890 degrees, and unit 1 means degrees. Without a unit
// the values count as radians if they fit that range, which 22.54 does not. A coordinate message
// may hold no other field. The group case puts a valid position first and still expects nothing,
// so the whole range has to parse before an answer counts. The long varint has eleven bytes after
// its tag, where ten are the most a 64-bit value needs.
TEST(Djmd, Cases) {
  struct Case {
    std::string why;
    Bytes bytes;
    std::optional<GpsPosition> want;
  } cases[] = {
      {"radians, unit 0", coordinates(0, 0.5, 2.0), GpsPosition{28.647890, 114.591559}},
      {"degrees, unit 1", coordinates(1, 22.54, 113.95), GpsPosition{22.54, 113.95}},
      {"no unit: radians", coordinates(std::nullopt, 0.3, 1.9), GpsPosition{17.188734, 108.861981}},
      {"no unit, out of radian range: degrees", coordinates(std::nullopt, 22.54, 113.95), GpsPosition{22.54, 113.95}},
      {"an extra field is no coordinate message",
       concat({pb_double_field(2, 37.7), pb_double_field(3, -122.4), pb_double_field(4, 12.0)}), std::nullopt},
      {"unit 2 is no coordinate message", coordinates(2, 22.54, 113.95), std::nullopt},
      {"last occurrence counts", concat({coordinates(1, 1, 1), pb_double_field(2, 22.54), pb_double_field(3, 113.95)}),
       GpsPosition{22.54, 113.95}},
      {"found ten levels down", wrapped(coordinates(1, 22.54, 113.95), 10), GpsPosition{22.54, 113.95}},
      {"not eleven levels down", wrapped(coordinates(1, 22.54, 113.95), 11), std::nullopt},
      {"first bytes field in order wins",
       concat({pb_varint_field(9, 7), pb_bytes_field(4, coordinates(1, 10, 20)), pb_bytes_field(4, coordinates(1, 30, 40))}),
       GpsPosition{10, 20}},
      {"a group anywhere makes the range unusable",
       concat({pb_bytes_field(4, coordinates(1, 22.54, 113.95)), Bytes{(7 << 3) | 3}}), std::nullopt},
      {"field number 0", concat({Bytes{0x00, 0x01}, pb_bytes_field(4, coordinates(1, 22.54, 113.95))}), std::nullopt},
      {"length past the end", Bytes{(4 << 3) | 2, 0x7F, 1, 2}, std::nullopt},
      {"varint of eleven bytes", Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"null island refused", coordinates(1, 0, 0), std::nullopt},
  };
  // Starting from 0, ten levels of wrapping are searched and the eleventh is not.
  for (const auto& c : cases) expect_position(djmd_position(c.bytes, 0), c.want, c.why);
}

}  // namespace
}  // namespace tovimar
