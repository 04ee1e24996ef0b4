/*
 * Tests the tags, rating and title stored per path in item_meta.json, through the commands that
 * set and read them and through read_item_meta. Tags and rating are set by one command and the
 * title by another, so an edit has to read the stored entry, change its own part and write the
 * rest back. The tests share a fixture that starts with empty app folders, and they compare exact
 * file text as well as answers. They also cover damaged entries, which are dropped one at a time,
 * and refused arguments, which must leave the file as it was.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "library/item_meta.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

class ItemMetaTest : public ::testing::Test {
 protected:
  // Runs after the fixture's members are constructed, so the folders are cleared with the app
  // already in place.
  void SetUp() override { test::clear_app_dirs(); }
  fs::path file() { return *data_dir() / "item_meta.json"; }
  json meta_of(const char* path) { return *call_command(app, "get_item_meta", {{"path", path}}); }
  HeadlessShell shell;
  App app{shell, 2};
};

TEST_F(ItemMetaTest, EditsKeepWhatTheOtherCommandSet) {
  // An unknown path answers with these defaults and no title key, rather than with an error.
  const json unset = {{"tags", json::array()}, {"rating", 0}};
  EXPECT_EQ(meta_of("/m/a.mp4"), unset);

  struct Step {
    const char* command;
    json args;
    json after;  // get_item_meta of /m/a.mp4
  };
  // The steps build on each other, so their order matters. Rating 9 is lowered to 5, while tags
  // keep duplicates and leading spaces. Titles are trimmed, including the wide space U+3000, and a
  // title of spaces alone removes the key. Setting tags and rating to blank in the third step must
  // not lose the title.
  std::vector<Step> steps = {
      {"set_item_meta", {{"tags", {"beach", "beach", " Sun"}}, {"rating", 9}},
       {{"tags", {"beach", "beach", " Sun"}}, {"rating", 5}}},
      {"set_item_title", {{"title", " \u3000Day one\t\n"}},
       {{"tags", {"beach", "beach", " Sun"}}, {"rating", 5}, {"title", "Day one"}}},
      {"set_item_meta", {{"tags", json::array()}, {"rating", 0}}, {{"tags", json::array()}, {"rating", 0}, {"title", "Day one"}}},
      {"set_item_meta", {{"tags", {"x"}}, {"rating", 2}}, {{"tags", {"x"}}, {"rating", 2}, {"title", "Day one"}}},
      {"set_item_title", {{"title", "   "}}, {{"tags", {"x"}}, {"rating", 2}}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.args.dump());
    // The path is added to a copy, so the table lists just the arguments that differ.
    json args = s.args;
    args["path"] = "/m/a.mp4";
    ASSERT_EQ(*call_command(app, s.command, args), json(nullptr));
    EXPECT_EQ(meta_of("/m/a.mp4"), s.after);
  }
  // Other spellings of the path are other items.
  EXPECT_EQ(meta_of("/m/A.mp4"), unset);
  EXPECT_EQ(meta_of("/m/a.mp4/"), unset);
}

TEST_F(ItemMetaTest, FileTextAndRemovalOfBlankEntries) {
  // The quotes in this path and the backslash in a tag must be escaped in the file, while the
  // non-ASCII tag is written as plain UTF-8.
  ASSERT_TRUE(call_command(app, "set_item_meta", {{"path", "/v/\"q\".mov"}, {"tags", {"海", "a\\b"}}, {"rating", 3}}));
  ASSERT_TRUE(call_command(app, "set_item_title", {{"path", "/v/b.jpg"}, {"title", "Title"}}));
  EXPECT_EQ(test::read_text(file()),
            "{\n"
            "  \"/v/\\\"q\\\".mov\": {\n"
            "    \"tags\": [\n"
            "      \"海\",\n"
            "      \"a\\\\b\"\n"
            "    ],\n"
            "    \"rating\": 3\n"
            "  },\n"
            "  \"/v/b.jpg\": {\n"
            "    \"tags\": [],\n"
            "    \"rating\": 0,\n"
            "    \"title\": \"Title\"\n"
            "  }\n"
            "}");
  // The file with tags and a rating but no title is absent from this list.
  EXPECT_EQ(*call_command(app, "list_item_titles", json::object()), (json{{"/v/b.jpg", "Title"}}));

  // An entry goes away once tags, rating and title are all blank. The first edit blanks the tags
  // and rating of an entry without a title; the second clears the title of one that had nothing
  // else.
  ASSERT_TRUE(call_command(app, "set_item_meta", {{"path", "/v/\"q\".mov"}, {"tags", json::array()}, {"rating", 0}}));
  ASSERT_TRUE(call_command(app, "set_item_title", {{"path", "/v/b.jpg"}, {"title", ""}}));
  EXPECT_EQ(test::read_text(file()), "{}");
  EXPECT_EQ(*call_command(app, "list_item_titles", json::object()), json::object());
}

TEST_F(ItemMetaTest, ReadingDropsOnlyTheBadEntries) {
  struct Case {
    const char* text;
    ItemMetaMap expected;
  };
  // Missing fields take their defaults and unknown keys are ignored. An entry is dropped for a
  // wrong type, a rating outside 0 to 255 or a repeated key, and its neighbours stay. An entry may
  // also be an array in the order tags, rating, title. If the whole text isn't one JSON object,
  // nothing is read.
  std::vector<Case> cases = {
      {R"({"/a":{"rating":4,"note":"x"},"/b":{"tags":["t"],"title":null}})",
       {{"/a", {{}, 4, std::nullopt}}, {"/b", {{"t"}, 0, std::nullopt}}}},
      {R"({"/a":{"rating":300},"/b":{"title":"B"}})", {{"/b", {{}, 0, "B"}}}},
      {R"({"/a":{"tags":"t"},"/b":{"rating":-1},"/c":{"rating":1.5},"/d":{"rating":1}})", {{"/d", {{}, 1, std::nullopt}}}},
      {R"({"/a":{"rating":1,"rating":2},"/b":{"rating":2}})", {{"/b", {{}, 2, std::nullopt}}}},
      {R"({"/a":{"tags":["x",1]},"/b":[["y"],5,"T"]})", {{"/b", {{"y"}, 5, "T"}}}},
      {R"([{"/a":{"rating":1}}])", {}},
      {R"({"/a":{"rating":1}} trailing)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(file(), c.text);
    EXPECT_EQ(read_item_meta(), c.expected);
  }
}

TEST_F(ItemMetaTest, UnusableFileIsKeptAsideAndReplacedByTheEdit) {
  // One bad entry is enough for the file to be kept aside: 300 doesn't fit the rating's eight
  // bits, though /b is fine.
  const char* old = R"({"/a":{"rating":300},"/b":{"rating":2}})";
  test::write_text(file(), old);
  ASSERT_TRUE(call_command(app, "set_item_meta", {{"path", "/c"}, {"tags", json::array()}, {"rating", 1}}));
  // The edit starts from the entries that could be read, so /b is carried into the new file next
  // to /c.
  EXPECT_EQ(read_item_meta(), (ItemMetaMap{{"/b", {{}, 2, std::nullopt}}, {"/c", {{}, 1, std::nullopt}}}));
  int aside = 0;
  for (auto& e : fs::directory_iterator(file().parent_path()))
    if (e.path().filename().string().starts_with("item_meta.json.corrupt-")) {
      ++aside;
      // The copy holds the original text, including the entry that was dropped.
      EXPECT_EQ(test::read_text(e.path()), old);
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(ItemMetaTest, BadArgumentsAreRefusedAndChangeNothing) {
  // Gives the file real content, so that a refused command which still wrote something would show
  // in the comparison below.
  ASSERT_TRUE(call_command(app, "set_item_meta", {{"path", "/a"}, {"tags", {"t"}}, {"rating", 4}}));
  std::string before = test::read_text(file());
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // 256 is refused because it doesn't fit u8, unlike 9 above, which fits and is lowered to 5. 2.0
  // is refused for being a float, even though it is whole. In the fifth case both path and rating
  // are wrong and the error names path.
  std::vector<Case> cases = {
      {"set_item_meta", {{"path", "/a"}, {"tags", json::array()}, {"rating", "5"}},
       "invalid args `rating` for command `set_item_meta`: invalid type: string \"5\", expected u8"},
      {"set_item_meta", {{"path", "/a"}, {"tags", json::array()}, {"rating", 256}},
       "invalid args `rating` for command `set_item_meta`: invalid value: integer `256`, expected u8"},
      {"set_item_meta", {{"path", "/a"}, {"tags", json::array()}, {"rating", 2.0}},
       "invalid args `rating` for command `set_item_meta`: invalid type: floating point `2.0`, expected u8"},
      {"set_item_meta", {{"path", "/a"}, {"tags", {"x", 1}}, {"rating", 1}},
       "invalid args `tags` for command `set_item_meta`: invalid type: integer `1`, expected a string"},
      {"set_item_meta", {{"tags", json::array()}, {"rating", "x"}},
       "invalid args `path` for command `set_item_meta`: command set_item_meta missing required key path"},
      {"set_item_title", {{"path", "/a"}, {"title", nullptr}},
       "invalid args `title` for command `set_item_title`: invalid type: null, expected a string"},
      {"get_item_meta", json::object(),
       "invalid args `path` for command `get_item_meta`: command get_item_meta missing required key path"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_command(app, c.command, c.args).error(), c.error);
  EXPECT_EQ(test::read_text(file()), before);
}

}  // namespace
}  // namespace tovimar
