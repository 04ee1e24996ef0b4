// The people commands through the command table: listing, renaming, merging
// by name and a person's clips, over a seeded `faces` table and people.json.
#include <gtest/gtest.h>

#include "analysis/faces/registry.hpp"
#include "app/dispatcher.hpp"
#include "analysis/faces/faces_fixture.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

FaceRow face(const std::string& person, const std::string& path, double t) {
  std::vector<float> v(128, 0.0f);
  v[0] = 1;
  return FaceRow{FrameRow{path, "n", "clip", "/m", 1, t, path + "@" + std::to_string(t)}, person, "c.jpg", v, 0.9};
}

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.at("id"));
  return out;
}

class PeopleCommands : public ::testing::Test {
 protected:
  // The directories are cleared before the registry is written, otherwise a people.json left by an
  // earlier test could leak in. A failed write is fatal here, so the test body does not run on a
  // half-built fixture.
  void SetUp() override {
    test::clear_app_dirs();
    Registry reg{3,
                 {Person{"p1", "Ann", {1, 0}, 3, "a.jpg", 0.5f}, Person{"p2", "", {0, 1}, 1, "b.jpg", 0.8f},
                  Person{"p3", "", {0, 1}, 1, "c.jpg", 0.1f}}};
    ASSERT_TRUE(write_registry(reg));
  }
  // Seeding is separate from SetUp because one test first needs an app without a faces table. The
  // row with an empty person stands for a frame in which no face was found.
  void seed_rows() {
    test::seed_faces(app, {face("p1", "/m/a.mp4", 1), face("p1", "/m/a.mp4", 2), face("p2", "/m/b.mp4", 0),
                           face("p2", "/m/c.mp4", 30), face("p3", "/m/a.mp4", 5), face("", "/m/d.mp4", 0)});
  }

  // The app is built from the shell, so the shell must stay declared first: members are
  // constructed in this order and destroyed in reverse.
  HeadlessShell shell;
  App app{shell};
};

// The steps share one registry and one table, so their order matters: p3 is listed only between
// the rename that names it and the one that clears it.
TEST_F(PeopleCommands, ListsRenamesAndAnswersClips) {
  auto none = call_command(app, "list_people", json::object());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, json::array()) << "no faces table: nobody";

  seed_rows();
  auto listed = call_command(app, "list_people", json::object());
  ASSERT_TRUE(listed) << listed.error();
  // p2 is in two files, p1 in one; p3 has one row and no name.
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"p2", "p1"}));
  // "faces" counts rows and "clips" counts distinct files. The cover comes from the registry
  // entry, not from the rows, whose crop is "c.jpg".
  EXPECT_EQ((*listed)[0], (json{{"id", "p2"}, {"name", ""}, {"cover", "b.jpg"}, {"faces", 2}, {"clips", 2}}));

  // Spaces around a name are trimmed; a named person with one row is listed.
  auto renamed = call_command(app, "rename_person", {{"id", "p3"}, {"name", " \u3000Bo\t"}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(ids_of(*renamed), (std::vector<std::string>{"p2", "p1", "p3"}));
  EXPECT_EQ((*renamed)[2].at("name"), "Bo");
  // Reading the file back shows that the name was saved. The index is 2 because the registry keeps
  // its own order, whatever the order of the listing.
  EXPECT_EQ(read_registry().people[2].name, "Bo");

  // White space only clears the name, and the one-row person drops out again.
  auto cleared = call_command(app, "rename_person", {{"id", "p3"}, {"name", "   "}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(ids_of(*cleared), (std::vector<std::string>{"p2", "p1"}));

  // Its own name in another case is a plain rename.
  auto recased = call_command(app, "rename_person", {{"id", "p1"}, {"name", "ANN"}});
  ASSERT_TRUE(recased) << recased.error();
  EXPECT_EQ(read_registry().people[0].name, "ANN");
  EXPECT_EQ(read_registry().people.size(), 3u);

  auto clips = call_command(app, "person_clips", {{"id", "p2"}});
  ASSERT_TRUE(clips) << clips.error();
  ASSERT_EQ(clips->size(), 2u);
  EXPECT_EQ((*clips)[0].at("path"), "/m/b.mp4");
  EXPECT_EQ((*clips)[1].at("start"), 30.0);
  EXPECT_EQ((*clips)[1].at("end"), 32.0);
  // The text form is checked as well, because looking up keys in a parsed value cannot show that
  // "id" is written first.
  auto written = call_command_text(app, "person_clips", {{"id", "p2"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->starts_with(R"([{"id":"pp_)")) << *written;
  auto nobody = call_command(app, "person_clips", {{"id", "p42"}});
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_EQ(*nobody, json::array());
}

// The renamed person is the one folded away: p2 takes a name that p1 already carries in another
// case, so p1 survives.
TEST_F(PeopleCommands, ANameAnotherPersonCarriesMergesThem) {
  seed_rows();
  auto merged = call_command(app, "rename_person", {{"id", "p2"}, {"name", "ann"}});
  ASSERT_TRUE(merged) << merged.error();
  const Registry reg = read_registry();
  ASSERT_EQ(reg.people.size(), 2u);
  EXPECT_EQ(reg.people[0].id, "p1");
  EXPECT_EQ(reg.people[0].name, "Ann") << "the kept person keeps its name as written";
  EXPECT_EQ(reg.people[0].n, 4u);
  // The centroids are weighted 3 to 1, giving (0.75, 0.25) with length 0.7906. Scaling back to
  // length 1 gives 0.75 / 0.7906 = 0.9487.
  EXPECT_NEAR(reg.people[0].centroid[0], 0.9487, 1e-4);
  EXPECT_EQ(reg.people[0].cover, "b.jpg") << "the better cover";
  for (const auto& r : test::stored_faces(app)) {
    EXPECT_NE(r.person, "p2");
    EXPECT_EQ(r.vector[0], 1) << "a merge never changes vectors";
  }
  ASSERT_EQ(merged->size(), 1u);
  // Two rows of each person make 4 faces, over a.mp4, b.mp4 and c.mp4. The listing counts these
  // from the table, separately from the registry's n. Unnamed p3 with its single row stays out.
  EXPECT_EQ((*merged)[0].at("faces"), 4);
  EXPECT_EQ((*merged)[0].at("clips"), 3);
}

TEST_F(PeopleCommands, AnUnreadableRegistryIsSetAsideNotOverwritten) {
  test::write_text(*people_json_path(), "not json");
  auto failed = call_command(app, "rename_person", {{"id", "p1"}, {"name", "Ann"}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("people.json"), std::string::npos) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(*people_json_path()));

  // No people.json is left at its path by now, yet the error is about the absent argument.
  auto missing = call_command(app, "rename_person", {{"id", "p1"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("command rename_person missing required key name"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tovimar
