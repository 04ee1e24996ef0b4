// People reads: a person's clips from face rows and the people list's entries.
#include <gtest/gtest.h>

#include "library/path_hash.hpp"
#include "search/people.hpp"

namespace tovimar {
namespace {

PersonFaceRow row(const std::string& path, double t, double score = 0.9, const std::string& thumb = "") {
  return PersonFaceRow{path, "name-" + path, "clip", thumb.empty() ? path + "@" + std::to_string(t) : thumb, t, score};
}

// Holds just the path and bounds of a shot, so the grouping cases need not spell out ids, thumbs
// or scores.
struct Span {
  std::string path;
  double start, end;
  friend bool operator==(const Span&, const Span&) = default;
};

std::vector<Span> spans(const std::vector<Shot>& shots) {
  std::vector<Span> out;
  for (const auto& s : shots) out.push_back({s.path, s.start, s.end});
  return out;
}

// A clip starts at its first row's time and ends two seconds after its last, so rows at 1, 4 and
// 10 give 1 to 12 and a lone row at 17 gives 17 to 19. The gap is measured between neighbouring
// rows, not from the clip's start: 10 lies nine seconds after 1 but only six after 4. Rows may
// arrive in any order of time.
TEST(PersonClips, GroupsRowsOfOneFileUpToSixSecondsApart) {
  struct Case {
    std::vector<PersonFaceRow> rows;
    std::vector<Span> clips;
    const char* why;
  } cases[] = {
      {{row("a", 17), row("a", 4), row("a", 1), row("a", 10)}, {{"a", 1, 12}, {"a", 17, 19}},
       "1, 4, 10 form one clip, 17 another; more rows first"},
      {{row("a", 2), row("a", 8)}, {{"a", 2, 10}}, "a gap of exactly 6 stays in the clip"},
      {{row("a", 2), row("a", 8.01)}, {{"a", 2, 4}, {"a", 8.01, 10.01}}, "a longer gap ends it"},
      {{row("b", 0), row("a", 0), row("ab", 1)}, {{"a", 0, 2}, {"ab", 1, 3}, {"b", 0, 2}},
       "files apart, ordered by path when the counts are equal"},
      {{row("a", std::nan("")), row("a", 1)}, {{"a", 1, 3}, {"a", std::nan(""), std::nan("")}},
       "a time that is not a number is its own clip, last"},
      {{}, {}, "no rows"},
  };
  for (auto& c : cases) {
    auto got = spans(person_clip_shots(c.rows));
    // Stops the test on a wrong count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.clips.size()) << c.why;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.clips[i].path) << c.why;
      // NaN compares unequal even to itself, so EXPECT_DOUBLE_EQ could not pass here; the start is
      // tested with isnan and the end is left unchecked.
      if (std::isnan(c.clips[i].start)) {
        EXPECT_TRUE(std::isnan(got[i].start)) << c.why;
        continue;
      }
      EXPECT_DOUBLE_EQ(got[i].start, c.clips[i].start) << c.why;
      EXPECT_DOUBLE_EQ(got[i].end, c.clips[i].end) << c.why;
    }
  }
}

// Three rows within two seconds form one shot. Its id takes the clip's start in hundredths of a
// second with the rest cut off, 12.345 giving 1234, while the thumb comes from the highest score,
// 0.95, and there from the later of two equals.
TEST(PersonClips, ShotFieldsComeFromTheBestRow) {
  auto shots = person_clip_shots({row("/m/a.mp4", 12.345, 0.9, "first.jpg"), row("/m/a.mp4", 13, 0.95, "best.jpg"),
                                  row("/m/a.mp4", 14, 0.95, "later.jpg")});
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].thumb, "later.jpg") << "equal scores: the later row";
  EXPECT_EQ(shots[0].id, "pp_" + path_hash("/m/a.mp4") + "_1234");
  EXPECT_EQ(shots[0].source, "name-/m/a.mp4");
  EXPECT_EQ(shots[0].kind, "clip");
  // The shot's score is 1.0 although the best row has 0.95: row scores choose the thumb and are
  // not passed on.
  EXPECT_EQ(shots[0].score, 1.0f);
  EXPECT_FALSE(shots[0].speech || shots[0].caption || shots[0].onscreen);
}

// The order is by number of files, then by number of rows, both descending. p3 and p4 have two
// files each and tie on rows as well; p5 and p2 have one file each, with three rows against two.
TEST(PeopleList, EntriesNeedTwoRowsOrANameAndSortByClipsThenFaces) {
  FaceRowMap rows{{"p1", {row("a", 0)}},
                  {"p2", {row("a", 0), row("a", 3)}},
                  {"p3", {row("a", 0), row("b", 0)}},
                  {"p4", {row("c", 0), row("d", 0)}},
                  {"p5", {row("a", 0), row("a", 9), row("a", 20)}},
                  {"p9", {row("x", 0), row("x", 1)}}};
  Registry reg{9,
               {Person{"p1", "", {}, 1, "1.jpg", 0}, Person{"p2", "", {}, 2, "2.jpg", 0},
                Person{"p3", "", {}, 2, "3.jpg", 0}, Person{"p4", "", {}, 2, "4.jpg", 0},
                Person{"p5", "", {}, 3, "5.jpg", 0}, Person{"p6", "Named but unseen", {}, 1, "", 0}}};
  auto entries = summarize_people(rows, reg);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  // p1: one row, no name; p6: no rows; p9: not in the registry.
  EXPECT_EQ(ids, (std::vector<std::string>{"p3", "p4", "p5", "p2"}));
  EXPECT_EQ(entries[2].faces, 3u);
  // p5's rows at 0, 9 and 20 lie more than six seconds apart, so counting segments would give 3.
  EXPECT_EQ(entries[2].clips, 1u) << "clips counts files, not clip segments";
  EXPECT_EQ(entries[0].cover, "3.jpg");

  // A name lifts the two-row minimum: p1 was left out of the list above and now gets an entry with
  // its single row.
  reg.people[0].name = "Ann";
  auto named = people_summary_entry(rows, reg.people[0]);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->faces, 1u);

  const auto list = people_list_json(entries);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (nlohmann::json{{"id", "p3"}, {"name", ""}, {"cover", "3.jpg"}, {"faces", 2}, {"clips", 2}}));
}

}  // namespace
}  // namespace tovimar
