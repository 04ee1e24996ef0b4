// The hit record's compact JSON form and its id forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/path_hash.hpp"
#include "search/hit.hpp"

namespace tovimar {
namespace {

// The base record that the cases copy and alter. Its values are given by position, in the order in
// which the JSON keys are expected.
Shot semantic() { return Shot{"v1_150", "/m/a.mp4", "a", "/t/a.jpg", 1.5, 4.0, 0.8f, "clip"}; }

TEST(HitRecord, JsonForms) {
  struct Case {
    const char* why;
    std::vector<Shot> shots;
    std::string expected;
  };
  Shot speech = semantic();
  speech.speech = "hello \"you\"\n";
  Shot nan_score = semantic();
  nan_score.score = std::numeric_limits<float>::quiet_NaN();
  // An integral start has to come out as 5.0, so that readers still see a floating-point number.
  nan_score.start = 5;
  nan_score.end = std::numeric_limits<double>::infinity();
  Shot numbers = semantic();
  numbers.start = 1e16;
  numbers.end = 1.5e-7;
  // Widened to double, 0.1f would print as 0.10000000149011612; the expected 0.1 shows that the
  // score is formatted as a float.
  numbers.score = 0.1f;
  Shot text = semantic();
  // The hex escape ends at the dot, which is no hex digit, so the path holds the single control
  // byte 1 before ".mp4".
  text.path = "/m/东京/a\\b\x01.mp4";
  text.caption = "a/b";
  text.onscreen = "ok";
  const std::vector<Case> cases = {
      {"empty list", {}, "[]"},
      {"semantic hit: eight keys ending with kind", {semantic()},
       R"([{"id":"v1_150","path":"/m/a.mp4","source":"a","thumb":"/t/a.jpg","start":1.5,"end":4.0,"score":0.8,"kind":"clip"}])"},
      {"transcript hit: speech as ninth key", {speech},
       R"([{"id":"v1_150","path":"/m/a.mp4","source":"a","thumb":"/t/a.jpg","start":1.5,"end":4.0,"score":0.8,"kind":"clip","speech":"hello \"you\"\n"}])"},
      {"not finite: null; integral start keeps .0", {nan_score},
       R"([{"id":"v1_150","path":"/m/a.mp4","source":"a","thumb":"/t/a.jpg","start":5.0,"end":null,"score":null,"kind":"clip"}])"},
      {"exponent notation outside 1e-5..1e16; score as a 32-bit float", {numbers},
       R"([{"id":"v1_150","path":"/m/a.mp4","source":"a","thumb":"/t/a.jpg","start":1e16,"end":1.5e-7,"score":0.1,"kind":"clip"}])"},
      {"non-ASCII and slash unchanged, control as \\u, both optional texts in order", {text},
       "[{\"id\":\"v1_150\",\"path\":\"/m/东京/a\\\\b\\u0001.mp4\",\"source\":\"a\",\"thumb\":\"/t/a.jpg\",\"start\":1.5,"
       "\"end\":4.0,\"score\":0.8,\"kind\":\"clip\",\"caption\":\"a/b\",\"onscreen\":\"ok\"}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_shots_json(c.shots), c.expected) << c.why;
  EXPECT_EQ(write_shots_json({semantic(), semantic()}).front(), '[');
}

TEST(HitRecord, ShortestNumbers) {
  // The pairs sit on both sides of each switch: 1e-5 is still written out and 9.5e-6 is not, while
  // sixteen digits are written out and 1e16 is not.
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e-5, "0.00001"}, {9.5e-6, "9.5e-6"},
      {1234567890123456.0, "1234567890123456.0"}, {1e16, "1e16"}, {1.25e20, "1.25e20"}, {0.0, "0.0"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(shortest_f64(v), text) << v;
  EXPECT_EQ(shortest_f32(0.8f), "0.8");
}

TEST(HitRecord, IdForms) {
  const std::string h = path_hash("/m/a.mp4");
  // The last part is the start in hundredths, cut towards zero: 12.345 gives 1234.
  EXPECT_EQ(passage_hit_id("sp", "/m/a.mp4", 12.345), "sp_" + h + "_1234");
  // 0.29 * 100 is 28.999999999999996 in doubles, so cutting gives 28 where rounding would give 29.
  // Changing this would change the ids.
  EXPECT_EQ(passage_hit_id("cap", "/m/a.mp4", 0.29), "cap_" + h + "_28");
  EXPECT_EQ(passage_hit_id("ocr", "/m/a.mp4", 1.5), "ocr_" + h + "_150");
  EXPECT_EQ(passage_hit_id("pp", "/m/a.mp4", -0.5), "pp_" + h + "_-50");
  EXPECT_EQ(item_hit_id("/m/a.mp4"), "pl_" + h);
  EXPECT_EQ(start_hundredths(std::nan("")), 0);
  // Casting a double beyond the integer's range is undefined in C++, so large values have to be
  // clamped to the maximum and NaN turned into 0 first.
  EXPECT_EQ(start_hundredths(1e300), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tovimar
