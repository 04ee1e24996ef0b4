/*
 * Exercises tokenizers built from JSON documents, read by path through load_tokenizer or passed as
 * text to Tokenizer::from_json_text. Loading and encoding both return a result that holds either a
 * value or an error text, so a test checks it before reading ids. Tests that need a variant parse
 * a stored document, change it in memory and dump it back to text, which leaves the data files
 * untouched.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "embedder/tokenizer/tokenizer.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using json = nlohmann::json;
using test::embed_data;

json read_json_file(const std::string& name) { return json::parse(test::read_text(embed_data(name))); }

// Ids computed once by an independent tokenizer implementation over the same files.
TEST(Tokenizer, MatchesReferenceIds) {
  json reference = read_json_file("reference_ids.json");
  // Without this count an empty reference object would skip the loop and the test would pass
  // having compared nothing.
  ASSERT_EQ(reference.size(), 3u);
  for (auto& [file, cases] : reference.items()) {
    auto tok = load_tokenizer(embed_data(file));
    ASSERT_TRUE(tok) << file << ": " << tok.error();
    for (const auto& c : cases) {
      auto text = c["text"].get<std::string>();
      auto ids = tok->encode(text);
      ASSERT_TRUE(ids) << file << " [" << text << "]: " << ids.error();
      EXPECT_EQ(*ids, c["ids"].get<std::vector<std::uint32_t>>()) << file << " [" << text << "]";
    }
  }
}

TEST(Tokenizer, WithoutSpecialTokens) {
  auto tok = load_tokenizer(embed_data("unigram_precompiled.json"));
  ASSERT_TRUE(tok) << tok.error();
  auto with = tok->encode("red cat"), without = tok->encode("red cat", false);
  ASSERT_TRUE(with && without);
  // The two extra ids are 0 in front and 2 at the end. The fixed size difference also keeps the
  // shifted comparison below within bounds.
  ASSERT_EQ(with->size(), without->size() + 2);
  EXPECT_EQ(with->front(), 0u);
  EXPECT_EQ(with->back(), 2u);
  EXPECT_TRUE(std::equal(without->begin(), without->end(), with->begin() + 1));
}

TEST(Tokenizer, TruncationLeavesRoomForSpecialTokensAndPadding) {
  json doc = read_json_file("unigram_precompiled.json");
  auto plain = Tokenizer::from_json_text(doc.dump());
  ASSERT_TRUE(plain);
  const std::string text = "the cat sat on the mat hello world tokenizer reading";
  auto full = plain->encode(text, false);
  ASSERT_TRUE(full);
  // At least seven content ids make both directions cut something, and keep the four-element
  // slices below in range and at different positions.
  ASSERT_GT(full->size(), 6u);

  struct Case {
    const char* direction;
    std::vector<std::uint32_t> content;
  };
  Case cases[] = {{"Right", {full->begin(), full->begin() + 4}}, {"Left", {full->end() - 4, full->end()}}};
  for (const auto& c : cases) {
    // The limit of 6 includes the two special tokens, so four content ids survive: the first four
    // for "Right", the last four for "Left".
    doc["truncation"] = {{"max_length", 6}, {"strategy", "LongestFirst"}, {"stride", 0}, {"direction", c.direction}};
    doc["padding"] = {{"strategy", {{"Fixed", 9}}}, {"direction", "Right"}, {"pad_id", 1}, {"pad_type_id", 0},
                      {"pad_token", "<pad>"}, {"pad_to_multiple_of", nullptr}};
    auto tok = Tokenizer::from_json_text(doc.dump());
    ASSERT_TRUE(tok) << tok.error();
    std::vector<std::uint32_t> expected{0};
    expected.insert(expected.end(), c.content.begin(), c.content.end());
    // Closing id 2 brings the sequence to 1 + 4 + 1 = 6 ids; three pads of id 1 then fill it to
    // the fixed 9.
    expected.insert(expected.end(), {2, 1, 1, 1});
    EXPECT_EQ(*tok->encode(text), expected) << c.direction;
  }
}

TEST(Tokenizer, BadDocumentsAreRefusedWithAReason) {
  json bpe = read_json_file("bpe_clip.json");
  // Each change works on a fresh copy of the valid document, so a case fails for its own defect
  // and not for one left by an earlier case.
  auto with = [&](auto change) {
    json d = bpe;
    change(d);
    return d.dump();
  };
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  Case cases[] = {
      {"not JSON", "{\"model\": ", "parse error"},
      {"no model", "{}", "missing field `model`"},
      {"unknown model", with([](json& d) { d["model"] = {{"type", "WordSoup"}}; }), "WordSoup"},
      {"merge outside the vocabulary", with([](json& d) { d["model"]["merges"].push_back("zz qq"); }),
       "out of vocabulary"},
      {"unknown normaliser", with([](json& d) { d["normalizer"] = {{"type", "Shout"}}; }), "Shout"},
      {"bad regex", with([](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(["; }),
       "regular expression"},
      {"unknown special token in template",
       with([](json& d) {
         // The template refers to [CLS] while the special_tokens map is empty, so the name has no
         // ids to resolve to.
         d["post_processor"] = {{"type", "TemplateProcessing"},
                                {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}}},
                                {"special_tokens", json::object()}};
       }),
       "[CLS]"},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json_text(c.text);
    ASSERT_FALSE(tok) << c.what;
    EXPECT_NE(tok.error().find(c.expected), std::string::npos) << c.what << ": " << tok.error();
  }
  auto missing = load_tokenizer(test::make_temp_dir("none") / "tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(Tokenizer, InvalidUtf8IsAnError) {
  auto tok = load_tokenizer(embed_data("bpe_clip.json"));
  ASSERT_TRUE(tok);
  // Byte 0xFF never occurs in valid UTF-8. The space after the escape matters: a hex escape takes
  // every hex digit that follows, and would swallow the "b" of "byte".
  EXPECT_FALSE(tok->encode(std::string("bad \xff byte")));
}

}  // namespace
}  // namespace tovimar
