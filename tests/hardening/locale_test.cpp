// Numbers, dates and names read the same whatever locale the process runs under
// (the window build takes it from the environment): a comma-decimal locale with
// German day names, and a single-byte locale whose letters reach past ASCII.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "api/body.hpp"
#include "editing/nle.hpp"
#include "editing/project_store.hpp"
#include "editing/proxy.hpp"
#include "net/file_sender.hpp"
#include "util/text.hpp"

namespace tovimar {
namespace {

// Runs the test under `name` (made by scripts/setup) and puts the C locale back after.
class UnderLocale : public ::testing::Test {
 protected:
  void use(const char* name) {
    ASSERT_NE(std::setlocale(LC_ALL, name), nullptr) << "locale " << name << " is missing: run scripts/setup";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(UnderLocale, CommaDecimalNumbersAndGermanNamesChangeNothing) {
  use("de_DE.UTF-8");
  // JSON bodies: fractions keep their fraction.
  auto f = api::parse_body("2.5", api::read_f64);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 2.5);
  auto any = api::parse_body(R"({"start":0.25,"end":1e-400,"score":-7.5e1})", api::read_any);
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)["start"], 0.25);
  EXPECT_EQ((*any)["end"], 0.0) << "too small for a double reads as zero";
  EXPECT_EQ((*any)["score"], -75.0);
  EXPECT_FALSE(api::parse_body("1e400", api::read_any)) << "too large is refused";

  // ffmpeg's numbers.
  EXPECT_EQ(proxy_progress_pct("out_time_us=2500000.5", 10), 25u);
  EXPECT_EQ(parse_decimal("29.97"), 29.97);
  EXPECT_EQ(parse_decimal("-1e999"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("0.000e-999"), 0.0);

  // HTTP dates: English names in all three forms, written back the same way.
  const auto t = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + std::chrono::hours(8) +
                 std::chrono::minutes(49) + std::chrono::seconds(37);
  EXPECT_EQ(http::format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(http::parse_http_date(text), t) << text;
  for (const char* text : {"So, 06 Nov. 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                           "Sun, 06 Nov 1994 08:49:37 GMT x", ""})
    EXPECT_FALSE(http::parse_http_date(text)) << text;
}

TEST_F(UnderLocale, SingleByteLettersAreNotAsciiLetters) {
  use("de_DE.ISO-8859-1");
  // 0xE4 is a letter in this locale; ids, URLs and extensions still keep to ASCII.
  EXPECT_EQ(project_file_stem("p\xE4x"), "px");
  EXPECT_EQ(media_url("/a\xE4.mov"), "file:///a%E4.mov");
  EXPECT_EQ(ascii_lowercase("\xC4.MP4"), "\xC4.mp4");
}

}  // namespace
}  // namespace tovimar
