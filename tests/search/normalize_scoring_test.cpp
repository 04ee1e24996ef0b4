// Normalisation, query terms, keyword and meaning scores and the ranking of
// text rows into passages, as tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "library/path_hash.hpp"
#include "search/text_normalize.hpp"
#include "search/text_scoring.hpp"

namespace tovimar {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Normalize, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Hello, World!", "hello world"},
      {"  --foo__bar--  ", "foo bar"},
      {"Crème Brûlée", "creme brulee"},
      {"Straße", "strase"},
      {"ÆON", "æon"},
      {"东京塔。很高！", "东京塔 很高"},
      {"don't", "don t"},
      {"", ""},
      {" ,.!? ", ""},
      {"ĀŁ Ωμέγα Привет", "āł ωμέγα привет"},        // letters outside Latin-1 keep their accents
      {"İstanbul", "i stanbul"},                        // İ lower-cases to i + combining dot (a separator)
      {"किताब world", "किताब world"},                    // vowel signs are Alphabetic: one word
      {"x²½ Ⅻ", "x²½ ⅻ"},                              // No and Nl numbers are word characters
      {"tab\tnew\nline\u3000ideographic", "tab new line ideographic"},
      {"emoji 😀 here", "emoji here"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << "input: " << c.in;
}

TEST(Normalize, ContainsNormalizedTakesANormalisedNeedle) {
  EXPECT_TRUE(contains_normalized("creme", "Crème brûlée"));
  EXPECT_FALSE(contains_normalized("Creme", "Crème brûlée"));
  EXPECT_TRUE(contains_normalized("cat", "Concatenate"));
  EXPECT_EQ(char_count("猫狗"), 2u);
}

TEST(Scoring, QueryTerms) {
  struct Case {
    const char* q;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"the cat sat", {"cat", "sat"}},
      {"the and", {"the", "and"}},  // stop words only: kept
      {"go go gadget", {"go", "gadget"}},
      {"go gadget go", {"go", "gadget", "go"}},
      {"天安门广", {"天安", "安门", "门广"}},
      {"京", {"京"}},
      {"x1京", {"x1", "1京"}},
      {"", {}},
      {"sign that says open", {"sign", "open"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_terms(c.q), c.terms) << "query: " << c.q;
  EXPECT_EQ(ocr_terms({"sign", "open"}), (std::vector<std::string>{"open"}));
  EXPECT_EQ(ocr_terms({"sign"}), (std::vector<std::string>{"sign"}));
}

TEST(Scoring, KeywordScore) {
  struct Case {
    const char* what;
    const char* q;  // normalised query; terms from query_terms
    const char* row;
    float score;
  };
  const Case cases[] = {
      {"walk matches walking", "walk", "we were walking home", 0.8f},
      {"walking matches walk", "walking", "a long walk", 0.8f},
      {"three characters are not a prefix match", "run", "running late", 0.0f},
      {"runner and running differ", "runner", "running late", 0.0f},
      {"three of five terms", "alpha bravo charlie delta echo", "alpha bravo charlie", 0.48f},
      {"two of five is too few", "alpha bravo charlie delta echo", "alpha bravo", 0.0f},
      {"the whole phrase earns 0.2", "red car", "a red car parked", 1.0f},
      {"terms out of order earn no phrase", "car red", "a red car parked", 0.8f},
      {"one word never earns the phrase", "car", "car", 0.8f},
      {"CJK terms match inside words", "东京塔", "我们在东京塔下面", 0.8f + 0.0f},
      {"no terms", "", "anything", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FLOAT_EQ(keyword_score(query_terms(c.q), c.q, c.row), c.score);
  }
  // Matches needed for n terms: n below 3, else ceil(0.6 n) in 32-bit floats.
  const std::size_t needed[] = {0, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6, 7, 8, 8, 9, 9, 10, 11, 11, 12, 12};
  for (std::size_t n = 0; n < std::size(needed); ++n)
    EXPECT_EQ(prepare_terms(std::vector<std::string>(n, "x"), "x").needed, needed[n]) << n << " terms";
}

TEST(Scoring, CalibrationAndMeaning) {
  auto calibrated = calibrate_scores({0.70f, 0.82f, 0.90f});
  ASSERT_EQ(calibrated.size(), 3u);
  EXPECT_EQ(calibrated[0], 0.0f);
  EXPECT_EQ(calibrated[1], 0.0f);
  EXPECT_NEAR(calibrated[2], 0.61f, 1e-5);
  EXPECT_EQ(calibrate_scores({0.99f}), std::vector<float>{0.0f});  // threshold lies 0.04 above a lone score
  EXPECT_TRUE(calibrate_scores({}).empty());
  // A NaN counts as 0 (and does not disturb the median).
  auto with_nan = calibrate_scores({nan, 0.0f, 1.0f});
  EXPECT_EQ(with_nan[0], 0.0f);
  EXPECT_NEAR(with_nan[2], 0.85f, 1e-6);

  EXPECT_EQ(dot_product(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
  EXPECT_TRUE(std::signbit(dot_product({}, {})));  // the sum starts at -0.0

  auto map = std::make_shared<TextVectorMap>();
  (*map)[path_hash("hello there")] = {0.6f, 0.8f};
  (*map)[path_hash("broken")] = {nan, 1.0f};
  (*map)[path_hash("short")] = {0.5f};
  (*map)["not a key"] = {1.0f, 1.0f};
  const std::vector<float> query{1.0f, 0.0f};
  auto speech = make_text_table({make_speech_row("/a.mp4", "a", "hello there", 0, 1),
                                 make_speech_row("/a.mp4", "a", "unknown", 1, 2)});
  auto captions = make_text_table({make_frame_text_row("/a.mp4", "a", "broken", 3),
                                   make_frame_text_row("/a.mp4", "a", "short", 4)});
  EXPECT_EQ(TextVectorMatrix(map, speech, captions, 2).scores(query), (std::vector<float>{0.6f, 0.0f, 0.0f, 0.5f}));

  // Many rows (the vectorised kernel sums in lanes): within rounding of the
  // products summed in index order.
  auto many = std::make_shared<TextVectorMap>();
  std::vector<float> q384(384);
  for (std::size_t i = 0; i < q384.size(); ++i) q384[i] = std::sin(static_cast<float>(i) * 0.37f);
  std::vector<TextRow> rows;
  for (int r = 0; r < 600; ++r) {
    const std::string text = "row " + std::to_string(r);
    std::vector<float> v(r == 5 ? 100 : 384);  // one vector of another length
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::cos(static_cast<float>(i * (r + 1)) * 0.11f);
    if (r % 7 != 3) (*many)[path_hash(text)] = v;  // some rows have none
    rows.push_back(make_speech_row("/m.mp4", "m", text, r, r + 1));
  }
  const auto table = make_text_table(rows);
  auto got = TextVectorMatrix(many, table, make_text_table({}), 384).scores(q384);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto it = many->find(path_hash(rows[r].text));
    const float want = it == many->end() ? 0.0f : dot_product(q384, it->second);
    EXPECT_NEAR(got[r], want, 1e-5f * (1 + std::abs(want))) << r;
    if (r == 5) {
      EXPECT_EQ(got[r], want);  // the odd length is scored over the shorter length
    }
  }
}

// The threshold is the median's, found without sorting every score, whether
// the median decides it or not.
TEST(Scoring, CalibrationThresholdFollowsTheMedian) {
  struct Case {
    const char* what;
    std::vector<float> scores;
  };
  std::vector<Case> cases;
  std::vector<float> low, high, mixed, zeros(1001, 0.0f);
  for (int i = 0; i < 5000; ++i) {
    low.push_back(0.5f + 0.3f * std::sin(static_cast<float>(i)));     // median near 0.5
    high.push_back(0.85f + 0.1f * std::sin(static_cast<float>(i)));   // median near 0.85
    mixed.push_back(i % 2 ? 0.9f + 0.001f * static_cast<float>(i % 13) : -0.0f);
  }
  mixed.push_back(0.95f);  // the upper half starts among the high scores
  cases.push_back({"median below 0.76", low});
  cases.push_back({"median above 0.76", high});
  cases.push_back({"one more high score than low", mixed});
  cases.push_back({"all zero", zeros});
  cases.push_back({"one", {0.99f}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> sorted = c.scores;
    std::sort(sorted.begin(), sorted.end());
    const float want = std::max(sorted[sorted.size() / 2] + 0.04f, 0.8f);
    EXPECT_EQ(calibration_threshold(c.scores), want);
    const auto dense = calibrate_scores(c.scores);
    std::vector<ScoredRow> nonzero;
    for (std::size_t i = 0; i < dense.size(); ++i)
      if (dense[i] > 0) nonzero.push_back({static_cast<std::uint32_t>(i), dense[i]});
    EXPECT_EQ(calibrated_rows(c.scores), nonzero);
  }
}

// The rows found through a table's word index are the rows, and the scores,
// that testing every row gives.
TEST(Scoring, WordIndexFindsWhatEveryRowsTestFinds) {
  const char* texts[] = {"we were walking home", "a long walk", "walk", "running late", "the runner ran",
                         "alpha bravo charlie", "alpha bravo", "a red car parked", "car red", "我们在东京塔下面",
                         "东京", "walkways and walkers", "", "go go gadget", "gadget", "walkin", "Crème brûlée"};
  std::vector<TextRow> rows;
  for (const char* t : texts) rows.push_back(make_frame_text_row("/f.mp4", "f", t, 0));
  // The same rows among many that match nothing: the matches are then counted
  // from the few rows found rather than over every row.
  std::vector<TextRow> among_many(300, make_frame_text_row("/g.mp4", "g", "filler words only", 0));
  among_many.insert(among_many.begin() + 150, rows.begin(), rows.end());
  const char* queries[] = {"walk", "walking", "run", "runner", "alpha bravo charlie delta echo", "red car",
                           "car red", "东京塔", "京", "go gadget go", "walkways", "walki", "creme", "the and",
                           "nothing here"};
  for (const auto* table_rows : {&rows, &among_many}) {
    const auto table = make_text_table(*table_rows);
    for (const char* query : queries) {
      SCOPED_TRACE(query);
      const std::string q = normalize_text(query);
      const PreparedTerms terms = prepare_terms(query_terms(q), q);
      std::vector<ScoredRow> want;
      for (std::size_t i = 0; i < table_rows->size(); ++i)
        if (float s = keyword_score(terms, (*table_rows)[i].norm); s > 0)
          want.push_back({static_cast<std::uint32_t>(i), s});
      EXPECT_EQ(keyword_rows(terms, *table), want);
    }
  }
}

struct PassageWant {
  double start, end;
  float score;
  std::string text;
};

void expect_passages(const GroupMap& groups, const std::string& path, const std::vector<PassageWant>& want) {
  const PassageGroup* group = nullptr;
  for (const auto& [p, g] : groups.groups)
    if (p == path) group = &g;
  ASSERT_TRUE(group) << path;
  ASSERT_EQ(group->passages.size(), want.size()) << path;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(group->passages[i].start, want[i].start);
    EXPECT_EQ(group->passages[i].end, want[i].end);
    EXPECT_FLOAT_EQ(group->passages[i].score, want[i].score);
    EXPECT_EQ(group->passages[i].text, want[i].text);
  }
}

TEST(Ranking, TranscriptPassagesJoinAcrossShortGaps) {
  const std::vector<std::string> terms{"hello", "world", "again"};
  // Every row scores by meaning alone (the keyword needs two of three terms).
  std::vector<TextRow> rows{make_speech_row("/v.mp4", "v", "hello", 0, 2), make_speech_row("/v.mp4", "v", "world", 3, 5),
                            make_speech_row("/v.mp4", "v", "hello", 4, 5), make_speech_row("/v.mp4", "v", "again", 8, 9),
                            make_speech_row("/w.mp4", "w", "quiet", 0, 1)};
  const std::vector<float> semantic{0.5f, 0.6f, 0.5f, 0.55f, nan};
  auto groups = rank_speech_rows(prepare_terms(terms, "hello world again"), rows, semantic);
  ASSERT_EQ(groups.groups.size(), 1u);  // the NaN row never scores
  expect_passages(groups, "/v.mp4", {{0, 5, 0.6f, "hello world"}, {8, 9, 0.55f, "again"}});
}

TEST(Ranking, FrameTextPassagesKeepTheBestText) {
  const std::vector<std::string> terms{"boat"};
  std::vector<TextRow> equal{make_frame_text_row("/c.mp4", "c", "boat one", 10),
                             make_frame_text_row("/c.mp4", "c", "boat two", 12)};
  expect_passages(rank_caption_rows(prepare_terms(terms, "boat"), equal, {}), "/c.mp4", {{10, 14, 0.8f, "boat one"}});
  const std::vector<float> semantic{0.0f, 0.85f};
  expect_passages(rank_caption_rows(prepare_terms(terms, "boat"), equal, semantic), "/c.mp4",
                  {{10, 14, 0.85f, "boat two"}});

  // Five separate passages keep the three best; gaps above two seconds split.
  std::vector<TextRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(make_frame_text_row("/o.mp4", "o", "boat", i * 10.0));
  const std::vector<float> scores{0.5f, 0.9f, 0.6f, 0.85f, 0.7f};
  expect_passages(rank_caption_rows(prepare_terms(terms, "boat"), rows, scores), "/o.mp4",
                  {{10, 12, 0.9f, "boat"}, {30, 32, 0.85f, "boat"}, {0, 2, 0.8f, "boat"}});
  // On-screen rows score by keywords only.
  expect_passages(rank_ocr_rows(prepare_terms(terms, "boat"), rows), "/o.mp4",
                  {{0, 2, 0.8f, "boat"}, {10, 12, 0.8f, "boat"}, {20, 22, 0.8f, "boat"}});
}

}  // namespace
}  // namespace tovimar
