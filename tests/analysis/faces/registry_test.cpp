// The people registry's file form, the assignment of faces to people and the
// merge of two people.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/faces/assign.hpp"
#include "analysis/faces/registry.hpp"

namespace tovimar {
namespace {

// This only pads with zeros to the embedding size and does not normalise, so callers must pass a
// head that already has length 1, such as {0.6, 0.8}.
std::vector<float> unit(std::vector<float> head) {
  head.resize(face_embedding_size, 0.0f);
  return head;
}

// The array form is positional: [next, people], with each person as [id, name, centroid, n, cover,
// cover_q]. In the object form the name and both cover fields may be absent, but n may not.
TEST(PeopleRegistry, ReadsObjectAndArrayFormsAndRefusesIncompleteOnes) {
  struct Case {
    const char* text;
    bool ok;
    const char* why;
  } cases[] = {
      {R"({"next":2,"people":[{"id":"p2","name":"Ann","centroid":[1,0],"n":3,"cover":"c.jpg","cover_q":0.5}]})", true, "full"},
      {R"({"people":[],"next":0,"other":{"x":1}})", true, "another key is skipped"},
      {R"({"next":1,"people":[{"id":"p1","centroid":[0.5],"n":1}]})", true, "name, cover and cover_q default"},
      {R"([4,[["p4","Bo",[0,1],2,"b.jpg",0.25]]])", true, "array forms"},
      {" {\"next\":0,\"people\":[]} \n", true, "white space around"},
      {R"({"next":1,"people":[{"id":"p1","centroid":[0.5]}]})", false, "a person without n"},
      {R"({"next":1})", false, "no people"},
      {R"({"next":1,"next":2,"people":[]})", false, "a key given twice"},
      {R"({"next":-1,"people":[]})", false, "a negative next"},
      {R"({"next":0,"people":[]} x)", false, "trailing characters"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_registry(c.text).has_value(), c.ok) << c.why;

  // A null entry must keep its place in the centroid, since dropping it would shift the later
  // dimensions.
  auto defaults = parse_registry(R"({"next":1,"people":[{"id":"p1","centroid":[0.5,null],"n":1}]})");
  ASSERT_TRUE(defaults) << defaults.error();
  const Person& p = defaults->people[0];
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.cover, "");
  EXPECT_EQ(p.cover_q, 0);
  ASSERT_EQ(p.centroid.size(), 2u);
  EXPECT_TRUE(std::isnan(p.centroid[1])) << "null is the writer's form of a value that is not finite";
}

TEST(PeopleRegistry, WritesCompactTextThatReadsBack) {
  Registry reg{7, {Person{"p7", "Zoë \"Z\"", {0.1f, -0.2f, NAN}, 4, "/c/a.jpg", 0.45f}}};
  // Floats are written in their short form, 0.1 rather than the digits of the widened double, and
  // must still parse to the identical float. That is why the checks below compare exactly.
  const std::string text = registry_json(reg);
  EXPECT_EQ(text,
            R"({"next":7,"people":[{"id":"p7","name":"Zoë \"Z\"","centroid":[0.1,-0.2,null],"n":4,"cover":"/c/a.jpg","cover_q":0.45}]})");
  auto back = parse_registry(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->next, 7u);
  EXPECT_EQ(back->people[0].name, "Zoë \"Z\"");
  EXPECT_EQ(back->people[0].centroid[1], -0.2f);
  EXPECT_EQ(back->people[0].cover_q, 0.45f);
}

// Only the thumb differs between frames, so it is what identifies a row's frame in the assertions.
FrameRow frame(const std::string& thumb) { return FrameRow{"/m/a.mp4", "a", "clip", "/m", 5, 1, thumb}; }

// Quality and score are separate: quality decides who supplies the cover, while the fixed score of
// 0.9 is just carried into the row. The embedded frame is f0 even when the face is listed under
// another frame.
DetectedFace face(std::vector<float> e, float quality, const std::string& crop = "crop.jpg") {
  return DetectedFace{unit(std::move(e)), crop, frame("f0"), quality, 0.9};
}

TEST(PeopleAssignment, CreatesJoinsAndBreaksTies) {
  // Empty registry, one face: p1 with the face's embedding, crop and quality.
  Registry reg;
  // The outer list runs parallel to the frames and each inner list holds that frame's faces. The
  // last argument is a lower bound for the id numbers already in use.
  auto rows = assign_faces(reg, {frame("f0")}, {{face({1, 0}, 0.5f, "a.jpg")}}, 0);
  ASSERT_EQ(reg.people.size(), 1u);
  // next holds the last number handed out, not the next free one: it goes from 0 to 1 when p1 is
  // created.
  EXPECT_EQ(reg.next, 1u);
  EXPECT_EQ(reg.people[0].id, "p1");
  EXPECT_EQ(reg.people[0].n, 1u);
  EXPECT_EQ(reg.people[0].cover, "a.jpg");
  EXPECT_EQ(reg.people[0].cover_q, 0.5f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].person, "p1");
  EXPECT_EQ(rows[0].crop, "a.jpg");
  EXPECT_EQ(rows[0].score, 0.9);

  // Similarity exactly 0.4 joins; 0.39 makes a new person.
  const float s = std::sqrt(1 - 0.4f * 0.4f);
  // With s as second value the vector has length 1, so its dot product with p1's {1, 0} is just
  // its first value, 0.4.
  assign_faces(reg, {frame("f1")}, {{face({0.4f, s}, 0.5f, "b.jpg")}}, 0);
  ASSERT_EQ(reg.people.size(), 1u);
  EXPECT_EQ(reg.people[0].n, 2u);
  EXPECT_EQ(reg.people[0].cover, "a.jpg") << "an equal quality keeps the cover";
  // The centroid is rescaled after each join. The plain mean of {1, 0} and {0.4, 0.917} is only
  // 0.837 long, and later dot products would come out too small.
  EXPECT_NEAR(std::hypot(reg.people[0].centroid[0], reg.people[0].centroid[1]), 1, 1e-6);

  Registry other{0, {Person{"p1", "", unit({1, 0}), 1, "a.jpg", 0.5f}}};
  const float s39 = std::sqrt(1 - 0.39f * 0.39f);
  // next is 0 here although p1 exists, so the new id has to take the listed ids into account to
  // become p2 and not a second p1.
  rows = assign_faces(other, {frame("f1")}, {{face({0.39f, s39}, 0.6f)}}, 0);
  ASSERT_EQ(other.people.size(), 2u);
  EXPECT_EQ(rows[0].person, "p2");

  // Two people equally similar: the later one in the list wins; a better quality takes the cover.
  Registry tie{2, {Person{"p1", "", unit({1, 0}), 1, "", 0}, Person{"p2", "", unit({0, 1}), 1, "old.jpg", 0.5f}}};
  const float h = std::sqrt(0.5f);
  // The face scores h = 0.7071 against both people, well above 0.4, so only the tie rule decides.
  rows = assign_faces(tie, {frame("f2")}, {{face({h, h}, 0.6f, "new.jpg")}}, 0);
  EXPECT_EQ(rows[0].person, "p2");
  EXPECT_EQ(tie.people[1].cover, "new.jpg");
  EXPECT_EQ(tie.people[1].n, 2u);
}

TEST(PeopleAssignment, PlaceholdersFirstAndIdsNeverGoBack) {
  // Frames without faces lead; faces follow in walk order and see each other.
  Registry reg{0, {Person{"p9", "", unit({0, 0, 1}), 1, "", 0}}};
  std::vector<FrameRow> frames{frame("f0"), frame("f1"), frame("f2")};
  std::vector<std::vector<DetectedFace>> faces{{face({1, 0}, 0.3f), face({0, 1}, 0.3f)}, {}, {face({1, 0}, 0.3f)}};
  auto rows = assign_faces(reg, frames, faces, 4);
  // One placeholder for f1 plus three faces.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].person, "");
  EXPECT_EQ(rows[0].frame.thumb, "f1");
  // A placeholder still carries a vector of full length, so rows with and without a face have the
  // same shape.
  EXPECT_EQ(rows[0].vector, std::vector<float>(128, 0.0f));
  EXPECT_EQ(rows[0].score, 0);
  // The largest listed id (p9) is above next (0) and the floor (4): new ids continue after it.
  EXPECT_EQ(rows[1].person, "p10");
  EXPECT_EQ(rows[2].person, "p11");
  // The third face equals the first and joins p10, which was created earlier in this same call. p9
  // lies at a right angle to all of them and attracts none.
  EXPECT_EQ(rows[3].person, "p10");
  EXPECT_EQ(reg.next, 11u);

  Registry empty;
  // With an empty registry the floor alone prevents reuse: starting again at p1 could attach a new
  // face to an id that old rows still carry.
  rows = assign_faces(empty, {frame("f0")}, {{face({1}, 0.3f)}}, 41);
  EXPECT_EQ(rows[0].person, "p42") << "the largest id of the faces table is a floor";
}

TEST(PeopleMerge, WeightsCentroidsByCountAndKeepsTheBetterCover) {
  Registry reg{5, {Person{"p1", "Ann", {1, 0}, 3, "a.jpg", 0.7f}, Person{"p2", "", {0, 1}, 1, "b.jpg", 0.7f},
                   Person{"p3", "", {0, 1}, 1, "c.jpg", 0.9f}}};
  // The first id is folded into the second. The weights are the counts 3 and 1, so the mean (0.75,
  // 0.25) divided by its length 0.7906 gives the two values checked below.
  merge_people(reg, "p2", "p1");
  ASSERT_EQ(reg.people.size(), 2u);
  EXPECT_EQ(reg.people[0].id, "p1");
  EXPECT_NEAR(reg.people[0].centroid[0], 0.9487, 1e-4);
  EXPECT_NEAR(reg.people[0].centroid[1], 0.3162, 1e-4);
  EXPECT_EQ(reg.people[0].n, 4u);
  EXPECT_EQ(reg.people[0].cover, "a.jpg") << "an equal cover quality keeps the kept one's cover";
  EXPECT_EQ(reg.people[0].name, "Ann");

  // 0.9 beats 0.7, and the cover's quality moves along with its path so that later comparisons use
  // the right value.
  merge_people(reg, "p3", "p1");
  EXPECT_EQ(reg.people[0].cover, "c.jpg");
  EXPECT_EQ(reg.people[0].cover_q, 0.9f);

  merge_people(reg, "p77", "p1");
  EXPECT_EQ(reg.people.size(), 1u) << "an unknown id changes nothing";
  Registry lone{1, {Person{"p1", "", {1}, 1, "", 0}}};
  merge_people(lone, "p1", "p9");
  EXPECT_TRUE(lone.people.empty()) << "without the kept person the folded one is only dropped";

  // The merge target: the first other person of that name, any case.
  Registry names{3, {Person{"p1", "ΟΔΥΣΣΕΥΣ", {}, 1, "", 0}, Person{"p2", "odysseus", {}, 1, "", 0},
                     Person{"p3", "Ann", {}, 1, "", 0}, Person{"p4", "ann", {}, 1, "", 0}}};
  // The second argument is the person being renamed, who is left out of the search. Lower-casing
  // letter by letter would end p1's name in σ and miss this match.
  EXPECT_EQ(merge_target(names, "p9", "οδυσσευς"), "p1") << "a final capital sigma lower-cases to ς";
  EXPECT_EQ(merge_target(names, "p9", "ANN"), "p3");
  EXPECT_EQ(merge_target(names, "p3", "ann"), "p4");
  EXPECT_EQ(merge_target(names, "p1", "ΟΔΥΣΣΕΥΣ"), std::nullopt) << "its own name is no merge";
  // Clearing a name must not find a target, or unnamed people would be folded into each other.
  EXPECT_EQ(merge_target(names, "p9", ""), std::nullopt);
}

}  // namespace
}  // namespace tovimar
