// `search_text` over a seeded store (no text encoder: keywords, titles and
// passages), and the text-row caches.
#include <gtest/gtest.h>

#include "analysis/places/place_list.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/search_services.hpp"
#include "library/item_meta.hpp"
#include "library/path_hash.hpp"
#include "library/store_access.hpp"
#include "search/text_search.hpp"
#include "seed.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

const std::string talk = "/lib/Videos/talk.mp4";
const std::string clip9 = "/lib/Videos/clip9.mp4";
const std::string photo = "/lib/Videos2/photo.jpg";
const std::string odd = "/lib/Videos/O'Brien.mp4";

class TextSearch : public ::testing::Test {
 protected:
  // Seeding appends, so the folders are cleared first to keep rows of an earlier test out of the
  // counts.
  void SetUp() override {
    test::clear_app_dirs();
    test::seed_library(app_, {{talk, "clip", {4, 13, 20}},
                              {clip9, "clip", {9, 3, 15}},
                              {photo, "image", {0}},
                              {odd, "clip", {1}}});
    // "/gone.mp4" has a passage about a cat but no library frames. It must not turn up in results,
    // as passages count only for files in the library.
    test::seed_speech(app_, {{talk, "the cat is here", 12.0, 14.5}, {"/gone.mp4", "a cat that left", 0, 1}});
    test::seed_frame_texts(app_, "captions", {{photo, "a cat on a sofa", 0}, {photo, "", 5}});
    test::seed_frame_texts(app_, "ocr", {{odd, "OPEN 24h", 1}});
    // "Concatenate" holds "cat" in the middle of the word, so the title hit shows that titles are
    // matched inside words too.
    ASSERT_TRUE(set_item_title(clip9, "Concatenate"));
  }

  // Goes through the command dispatcher, so the reading of the JSON arguments is tested along with
  // the search.
  Result<json> search(json args) { return call_command(app_, "search_text", std::move(args)); }

  // Declared before app_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  HeadlessShell shell_;
  App app_{shell_};
};

// One word matches in three ways: clip9 by title with 1.0, talk by speech with 0.8, then the photo
// by caption. A null topK or folder is accepted, as if it had not been given.
TEST_F(TextSearch, FindsTitlesTranscriptsAndCaptionsBestFirst) {
  auto hits = search({{"query", "Cat"}, {"topK", nullptr}, {"folder", nullptr}});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 3u) << hits->dump();
  // The page receives each hit's members in the record's order, the score as a 32-bit float.
  auto written = call_command_text(app_, "search_text", {{"query", "Cat"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->starts_with(R"([{"id":"pl_)" + path_hash(clip9) + R"(","path":")" + clip9 +
                                   R"(","source":"clip9","thumb":")" + clip9 +
                                   R"(@9.jpg","start":0.0,"end":17.0,"score":1.0,"kind":"clip"},{"id":"sp_)"))
      << *written;
  // Written from a double, the 32-bit 0.8 would appear as 0.800000011920929.
  EXPECT_NE(written->find(R"("end":14.5,"score":0.8,"kind":"clip","speech":"the cat is here"})"), std::string::npos) << *written;
  // A title hit stands for the whole item: it starts at 0 and ends two seconds after the latest
  // frame, 15 + 2 = 17.
  const json& title = (*hits)[0];
  EXPECT_EQ(title["id"], "pl_" + path_hash(clip9));
  EXPECT_EQ(title["source"], "clip9");
  EXPECT_EQ(title["start"], 0.0);
  EXPECT_EQ(title["end"], 17.0);
  EXPECT_EQ(title["thumb"], clip9 + "@9.jpg");
  EXPECT_EQ(title["score"], 1.0);
  // A hit carries the text member of the kind that matched; a title hit has none.
  EXPECT_FALSE(title.contains("speech"));

  const json& said = (*hits)[1];
  // The id ends in the passage's start in hundredths of a second, 12.0 giving 1200.
  EXPECT_EQ(said["id"], "sp_" + path_hash(talk) + "_1200");
  // The thumb is the frame nearest the passage's middle: (12 + 14.5) / 2 = 13.25, so 13 wins over
  // 4 and 20.
  EXPECT_EQ(said["thumb"], talk + "@13.jpg");
  EXPECT_EQ(said["speech"], "the cat is here");
  EXPECT_EQ(said["end"], 14.5);
  // The score was a float before it became JSON, so it is compared as a float and not with the
  // double 0.8.
  EXPECT_FLOAT_EQ(said["score"].get<float>(), 0.8f);
  EXPECT_FALSE(said.contains("caption"));

  const json& shown = (*hits)[2];
  EXPECT_EQ(shown["id"], "cap_" + path_hash(photo) + "_0");
  EXPECT_EQ(shown["kind"], "image");
  EXPECT_EQ(shown["caption"], "a cat on a sofa");
  // A caption row has one time instead of a range, so its hit ends two seconds after it.
  EXPECT_EQ(shown["end"], 2.0);
}

TEST_F(TextSearch, FolderCountAndEmptyQueries) {
  // "/lib/Videos" is also the beginning of "/lib/Videos2", so comparing bare text prefixes would
  // let the photo through.
  auto in_folder = search({{"query", "cat"}, {"folder", "/lib/Videos"}});
  ASSERT_TRUE(in_folder) << in_folder.error();
  EXPECT_EQ(in_folder->size(), 2u);  // the photo lies in /lib/Videos2
  for (const auto& h : *in_folder) EXPECT_NE(h["path"], photo);

  // A topK of 0 means no hits, not an absent limit.
  auto none = search({{"query", "cat"}, {"topK", 0}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto one = search({{"query", "cat"}, {"topK", 1}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // A query of nothing but spaces and punctuation has no word to look for and gives an empty list,
  // not an error.
  auto blank = search({{"query", " ,. "}});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());

  // On-screen rows drop the words that name on-screen text; a quoted path is found.
  auto sign = search({{"query", "sign that says open"}});
  ASSERT_TRUE(sign) << sign.error();
  ASSERT_EQ(sign->size(), 1u);
  // The query's "open" finds "OPEN", so case is ignored, and the text is returned as it was
  // stored.
  EXPECT_EQ((*sign)[0]["onscreen"], "OPEN 24h");
  EXPECT_EQ((*sign)[0]["id"], "ocr_" + path_hash(odd) + "_100");
}

TEST_F(TextSearch, FindsTheItemsOfAPlaceNamedInTheQuery) {
  // Only coordinates are given; the name "Rome" has to come from the place list. The photo gets
  // another city, so a search that ignored which place was named would return two hits.
  ASSERT_TRUE(set_manual_place(app_.state().places, {talk}, 41.8933, 12.4829));  // Rome
  ASSERT_TRUE(set_manual_place(app_.state().places, {photo}, 48.8566, 2.3522));  // Paris
  auto hits = search({{"query", "Rome at night"}});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u) << hits->dump();
  EXPECT_EQ((*hits)[0]["id"], "pl_" + path_hash(talk));
  EXPECT_EQ((*hits)[0]["score"], 1.0);

  // The servers' library search finds it the same way.
  const LibrarySearchServices library = library_search_services(app_);
  // The coroutine runs on the app's executor while the test thread blocks on the future. The query
  // is in lower case here, so place names are matched without regard to case.
  auto found = boost::asio::co_spawn(app_.executor(), library.text_search("rome at night", 48),
                                     boost::asio::use_future).get();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].path, talk);

  // A word that only begins with the name names no place.
  auto inside = search({{"query", "romeo"}});
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->empty()) << inside->dump();
}

// Bad arguments come back as an error naming both the argument and the command, unlike a blank
// query, which succeeds with no hits.
TEST_F(TextSearch, ArgumentErrorsRunNoSearch) {
  auto missing = search(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `query` for command `search_text`: command search_text missing required key query");
  auto negative = search({{"query", "cat"}, {"topK", -1}});
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().starts_with("invalid args `topK` for command `search_text`")) << negative.error();
}

TEST_F(TextSearch, CachedRowsFollowTheTables) {
  // This search has to come first: without filled caches the next one would read the tables anyway
  // and show nothing about stale rows.
  ASSERT_TRUE(search({{"query", "dog"}}));  // fills the caches
  test::seed_speech(app_, {{talk, "a dog barks", 30, 31}});
  auto fresh = search({{"query", "dog"}});
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0]["speech"], "a dog barks");
}

TEST_F(TextSearch, ClearingTheCacheForgetsTheOldTexts) {
  auto before = search({{"query", "cat"}});
  ASSERT_TRUE(before);
  // Makes sure the old text was found, since the empty result after clearing would otherwise mean
  // little.
  ASSERT_FALSE(before->empty());
  ASSERT_TRUE(call_command(app_, "clear_cache", json::object()));
  // The same file indexed again into the fresh store, now with other words.
  test::seed_library(app_, {{talk, "clip", {4}}});
  test::seed_speech(app_, {{talk, "the dog is here", 1, 2}});
  // talk is the one file seeded again, and its new passage has no "cat"; clip9, whose title would
  // match, is no longer in the library.
  auto after = search({{"query", "cat"}});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << after->dump();
  auto dog = search({{"query", "dog"}});
  ASSERT_TRUE(dog);
  ASSERT_EQ(dog->size(), 1u);
  EXPECT_EQ((*dog)[0]["speech"], "the dog is here");
}

TEST_F(TextSearch, ARemovedItemLeavesItsPassagesBehind) {
  // Picks out one file's hits, because clip9 and the photo go on matching "cat" after talk is
  // removed.
  auto hits_of = [](const json& hits, const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& h : hits)
      if (h["path"] == path) ids.push_back(h["id"]);
    return ids;
  };
  auto before = search({{"query", "cat"}});  // fills the caches
  ASSERT_TRUE(before) << before.error();
  ASSERT_FALSE(hits_of(*before, talk).empty()) << before->dump();
  // Removing alone would prove little: passages of a file outside the library are hidden anyway,
  // as with "/gone.mp4". Adding talk again makes any leftover passage visible.
  ASSERT_TRUE(call_command(app_, "remove_items", {{"paths", {talk}}}));
  // The same file added again, not yet transcribed: none of its old words are found.
  test::seed_library(app_, {{talk, "clip", {4}}});
  auto after = search({{"query", "cat"}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(hits_of(*after, talk).empty()) << after->dump();
  EXPECT_FALSE(hits_of(*after, photo).empty()) << "the other items are still found";
}

TEST(TextSearchParts, NamesStemsAndHits) {
  struct Case {
    const char* q;
    bool named;
  };
  const Case cases[] = {{"anna", true}, {"berg", true}, {"anna berg in rome", true}, {"berg anna", false},
                        {"annaberg", false}, {"ann", false}};
  // A name counts when the query is a whole word of it, or when the query holds the full name with
  // its words in order. "berg anna" reverses them, and "annaberg" and "ann" are not whole words of
  // it.
  for (const auto& c : cases) EXPECT_EQ(name_in_query(c.q, "Anna Berg"), c.named) << c.q;
  // A name without any word in it matches nothing.
  EXPECT_FALSE(name_in_query("anna", " ,"));

  // Only the last extension is removed, a leading dot does not start one, and a path ending in a
  // slash has an empty stem.
  EXPECT_EQ(file_stem_of("/a/b/clip.final.mp4"), "clip.final");
  EXPECT_EQ(file_stem_of("/a/.hidden"), ".hidden");
  EXPECT_EQ(file_stem_of("/a/b/"), "");

  // A single frame at time 0 still gives a span of two seconds, so an image's hit is not empty.
  const ItemFrames photo_item{"image", {{0, "p@0"}}};
  Shot p = whole_item_hit("/p.jpg", photo_item);
  EXPECT_EQ(p.start, 0.0);
  EXPECT_EQ(p.end, 2.0);
  // The frames are out of order, and "c" at 12 matches the passage's start exactly, so choosing by
  // start instead of by middle would fail here.
  const ItemFrames clip_item{"clip", {{4, "a"}, {13, "b"}, {12, "c"}, {20, "d"}}};
  Shot s = passage_hit("sp", "/v.mp4", "v", clip_item, TextPassage{12.0, 14.5, 0.8f, "x"});
  EXPECT_EQ(s.thumb, "b");  // nearest to 13.25
  EXPECT_EQ(s.id, "sp_" + path_hash("/v.mp4") + "_1200");
  // 0.29 * 100 is 28.999999999999996 in doubles, and cutting off the fraction gives 28 where
  // rounding would give 29. The ids depend on this, so a change to rounding would alter them.
  Shot early = passage_hit("cap", "/v.mp4", "v", clip_item, TextPassage{0.29, 2.29, 0.5f, "x"});
  EXPECT_EQ(early.id, "cap_" + path_hash("/v.mp4") + "_28");
}

}  // namespace
}  // namespace tovimar
