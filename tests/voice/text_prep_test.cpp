#include "voice/text_prep.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_env.hpp"

namespace tovimar {
namespace {

// 你 and 好 have codes of their own; 乙, 乜 and 也 share one, 也 standing third.
constexpr std::string_view tiny_table = R"([
  "你\tonf\textra",
  "好\tvnd",
  "乙\tn",
  "乜\tn",
  "也\tpd",
  "也\tn",
  "\tzz",
  "no tab here",
  "好字\tvnd"
])";

TEST(TextPrep, Rewrites) {
  auto tables = parse_cangjie_tables(tiny_table);
  ASSERT_TRUE(tables) << tables.error();
  struct Case {
    bool multilingual;
    std::string_view language, text, want;
  };
  const Case cases[] = {
      // The English model takes anything unchanged.
      {false, "xx", "你好。", "你好。"},
      {true, "de", "Hello, world", "[de]Hello, world"},
      {true, "en", "Hi　there，you。Yes！No？a：b；（c）d—e－f‘g’“h”《i》", "[en]Hi there,you.Yes!No?a:b;(c)d-e-f'g'\"h\"\"i\""},
      {true, "fr", "a、b", "[fr]a,b"},
      // Opening corner brackets become quotes; closing ones stay.
      {true, "ja", "「引用」『書』", "[ja]\"引用」\"書』"},
      {true, "zh", "你好。", "[zh][cj_o][cj_n][cj_f][cj_.][cj_v][cj_n][cj_d][cj_.]."},
      // A shared code: the first in the list keeps it bare, the third gets 2.
      {true, "zh", "乙也x", "[zh][cj_n][cj_.][cj_n][cj_2][cj_.]x"},
      {true, "zh", "乜", "[zh][cj_n][cj_1][cj_.]"},
      {true, "ko", "한", "[ko]\u1112\u1161\u11ab"},
      {true, "ko", "하 a", "[ko]\u1112\u1161 a"},
      {true, "ko", "각힣", "[ko]\u1100\u1161\u11a8\u1112\u1175\u11c2"},
  };
  for (const auto& c : cases) {
    auto got = prepare_tts_text(c.multilingual, *tables, c.text, c.language);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.language << " " << c.text;
  }
  for (std::string_view bad : {"zh-cn", "EN", "", "xx"})
    EXPECT_EQ(prepare_tts_text(true, *tables, "hi", bad).error(),
              fmt::format("Unsupported language '{}' for the multilingual voice model.", bad));
  for (auto lang : tts_languages) EXPECT_TRUE(prepare_tts_text(true, *tables, "hi", lang)) << lang;
}

TEST(TextPrep, LoadsTheTableFile) {
  auto dir = test::make_temp_dir("cj");
  test::write_text(dir / "Cangjie5_TC.json", tiny_table);
  auto tables = load_cangjie_tables(dir / "Cangjie5_TC.json");
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_EQ(tables->word_to_code.at(U'也'), "n");  // the later line replaces the earlier code
  EXPECT_EQ(tables->code_to_words.at("n"), (std::vector<char32_t>{U'乙', U'乜', U'也'}));
  EXPECT_EQ(tables->code_to_words.at("vnd"), (std::vector<char32_t>{U'好', U'好'}));
  EXPECT_EQ(tables->word_to_code.size(), 5u);
  EXPECT_FALSE(load_cangjie_tables(dir / "missing.json"));
  test::write_text(dir / "bad.json", R"({"a":1})");
  EXPECT_FALSE(load_cangjie_tables(dir / "bad.json"));
  test::write_text(dir / "bad2.json", R"(["a\tb", 3])");
  EXPECT_FALSE(load_cangjie_tables(dir / "bad2.json"));
}

}  // namespace
}  // namespace tovimar
