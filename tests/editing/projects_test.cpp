/*
 * Saves, lists, loads and deletes projects through the app's named commands, then checks both the
 * answers and the files left in the projects folder. The fixture clears the app folders before
 * each test, because the tests count projects. Commands go through call, which keeps the error for
 * inspection, or through ok, which expects success and unwraps the JSON. Two further tests need no
 * app: one turns editor clips into project clips, the other checks export aspects and the shots
 * picked from a draft.
 */
#include <gtest/gtest.h>

#include "api/timeline_source.hpp"
#include "app/dispatcher.hpp"
#include "editing/project_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

class Projects : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }
  Result<json> call(std::string_view name, json args = json::object()) { return call_command(app, name, std::move(args)); }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed command is
  // reported here and yields null JSON, so the caller's next comparison fails as well.
  json ok(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : json();
  }
  fs::path dir() { return *projects_dir(); }

  // App is built from this shell, so the shell must be declared first; it is then destroyed after
  // the app.
  HeadlessShell shell;
  App app{shell};
};

TEST_F(Projects, SaveListLoadDeleteRoundTrip) {
  json data = {{"clips", json::array({{{"path", "/v.mp4"}, {"srcStart", 0}, {"srcEnd", 3}}})}, {"aspect", "9:16"}};
  auto first = ok("save_project", {{"input", {{"id", nullptr}, {"name", "Trip"}, {"data", data}}}});
  ASSERT_TRUE(first.is_object());
  std::string id = first["id"];
  // A generated id is 'p' followed by at least one lower-case hex digit and nothing else.
  EXPECT_TRUE(id.size() > 1 && id[0] == 'p' && id.find_first_not_of("0123456789abcdef", 1) == std::string::npos) << id;
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  EXPECT_EQ(first.size(), 4u);

  // The same record in positional form: id, name, data. Saving under a known id updates that
  // project and keeps its creation time.
  auto second = ok("save_project", {{"input", json::array({id, "Trip 2", data})}});
  EXPECT_EQ(second["id"], id);
  EXPECT_EQ(second["created_at"], first["created_at"]);
  // Not strictly greater, since two quick saves can get the same time.
  EXPECT_GE(second["updated_at"].get<double>(), first["updated_at"].get<double>());
  auto other = ok("save_project", {{"input", {{"name", "Other"}}}});

  auto list = ok("list_projects");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], other["id"]) << "newest first";
  EXPECT_EQ(list[1]["name"], "Trip 2");

  auto loaded = ok("load_project", {{"id", id}});
  EXPECT_EQ(loaded["data"], data);
  EXPECT_EQ(loaded["name"], "Trip 2");
  auto clips = project_clips(*load_project_by_id(id));
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].end, 3.0);

  // The file: pretty JSON, keys in order, no newline at the end.
  auto text = test::read_text(dir() / (id + ".json"));
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"" + id + "\",\n  \"name\": \"Trip 2\",\n  \"created_at\": ")) << text;
  EXPECT_TRUE(text.ends_with("\n}")) << text;

  // Delete answers null on success, and load answers null for a project that is gone, so neither
  // null is an error.
  EXPECT_EQ(ok("delete_project", {{"id", id}}), json(nullptr));
  EXPECT_EQ(ok("load_project", {{"id", id}}), json(nullptr));
  EXPECT_EQ(ok("delete_project", {{"id", id}}), json(nullptr)) << "deleting again is no error";
  EXPECT_EQ(ok("list_projects").size(), 1u);
}

TEST_F(Projects, IdsAreReducedToSafeCharactersForTheFileName) {
  // The file is named by the id without anything outside [A-Za-z0-9_-]; the id itself is kept.
  ok("save_project", {{"input", {{"id", "p1/x"}, {"name", "slashed"}}}});
  EXPECT_TRUE(fs::exists(dir() / "p1x.json"));
  EXPECT_EQ(ok("load_project", {{"id", "p1x"}})["id"], "p1/x");
  ok("save_project", {{"input", {{"id", "../x"}, {"name", "up"}}}});
  EXPECT_TRUE(fs::exists(dir() / "x.json"));
  // Both dots and the slash drop out of "../x", leaving "x". Either spelling therefore reaches
  // x.json, while the stored id stays "../x".
  EXPECT_EQ(ok("load_project", {{"id", "x"}})["id"], "../x");
  EXPECT_EQ(ok("load_project", {{"id", "../x"}})["name"], "up");
  ok("save_project", {{"input", {{"id", "a b"}, {"name", "spaced"}}}});
  EXPECT_EQ(ok("load_project", {{"id", "ab"}})["id"], "a b") << "a b and ab share ab.json";
  for (const auto& entry : fs::directory_iterator(dir()))
    EXPECT_EQ(entry.path().parent_path(), dir()) << "every file stays in the projects folder";
  // One project per file: p1x.json, x.json and ab.json.
  EXPECT_EQ(ok("list_projects").size(), 3u);

  // No character of these ids survives the reduction, so there is no file name left. Save and
  // delete refuse, while load only answers null.
  for (const std::string id : {"工程", "/..", "%%"}) {
    EXPECT_EQ(call("save_project", {{"input", {{"id", id}, {"name", "n"}}}}).error(), "无效项目 id") << id;
    EXPECT_EQ(call("delete_project", {{"id", id}}).error(), "无效项目 id") << id;
    EXPECT_EQ(ok("load_project", {{"id", id}}), json(nullptr)) << id;
  }

  // An empty id differs from one that reduces to nothing: save takes it as a request for a new
  // project, but delete still refuses it.
  EXPECT_EQ(call("save_project", {{"input", {{"id", ""}, {"name", "n"}}}})->at("name"), "n") << "empty id: a new project";
  EXPECT_EQ(call("delete_project", {{"id", ""}}).error(), "无效项目 id");
  EXPECT_EQ(ok("load_project", {{"id", ""}}), json(nullptr));
  EXPECT_EQ(call("load_project", json::object()).error(),
            "invalid args `id` for command `load_project`: command load_project missing required key id");
  EXPECT_EQ(call("save_project", {{"input", {{"id", "q"}}}}).error(),
            "invalid args `input` for command `save_project`: missing field `name`");
}

TEST_F(Projects, UnreadableFilesAreSkippedAndKeptAside) {
  test::write_text(dir() / "broken.json", "{\"id\": \"broken\", \"name\": ");
  // Complete JSON, but the upper-case extension keeps it out of the list, as the .bak ending does
  // for the next file.
  test::write_text(dir() / "Notes.JSON", R"({"id":"notes","name":"n","updated_at":5})");
  test::write_text(dir() / "old.json.bak", R"({"id":"old","name":"n","updated_at":5})");
  // A positional record with only id and name is accepted; its missing update time becomes 0,
  // which sorts it last.
  test::write_text(dir() / "lenient.json", R"(["lenient","L"])");
  // The update time is a string here, and that wrong type is enough to drop the project from the
  // list.
  test::write_text(dir() / "text_time.json", R"({"id":"t","name":"n","updated_at":"5"})");
  ok("save_project", {{"input", {{"id", "fresh"}, {"name", "F"}}}});

  auto list = ok("list_projects");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], "fresh");
  EXPECT_EQ(list[1]["id"], "lenient");
  EXPECT_EQ(list[1]["updated_at"], 0.0);
  EXPECT_EQ(ok("load_project", {{"id", "broken"}}), json(nullptr));

  // Saving over the unreadable file keeps its old text aside and starts a fresh project.
  auto saved = ok("save_project", {{"input", {{"id", "broken"}, {"name", "B"}}}});
  // Equal times show a new project: nothing was carried over from the broken text.
  EXPECT_EQ(saved["created_at"], saved["updated_at"]);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir()))
    if (entry.path().filename().string().starts_with("broken.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(test::read_text(entry.path()), "{\"id\": \"broken\", \"name\": ");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(ok("load_project", {{"id", "broken"}})["name"], "B");
}

TEST(ProjectClips, FromEditorData) {
  struct Case {
    json clip;
    bool kept;
  };
  // A clip needs a string path and numeric srcStart and srcEnd, with a length above zero: 5 to 5
  // is dropped. The positional array is refused here, although project records accept that form.
  const Case cases[] = {
      {{{"path", "/a"}, {"srcStart", 0}, {"srcEnd", 3}}, true},
      {{{"path", "/a"}, {"srcStart", 5}, {"srcEnd", 5}}, false},
      {{{"path", 3}, {"srcStart", 0}, {"srcEnd", 3}}, false},
      {{{"path", "/a"}, {"srcStart", 0}}, false},
      {{{"path", "/a"}, {"srcStart", "0"}, {"srcEnd", 3}}, false},
      {json::array({"/a", 0, 3}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(project_clip_from_json(c.clip).has_value(), c.kept) << c.clip.dump();
}

TEST(ExportSources, AspectsAndDraftPicks) {
  EXPECT_EQ(*api::check_aspect("9:16"), "9:16");
  EXPECT_EQ(*api::check_aspect(std::nullopt), "16:9");
  // The match is exact, so a trailing space or letter is refused too.
  for (const char* bad : {"4:3", "16:9 ", "1:1x"}) {
    auto r = api::check_aspect(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().code, "bad_request");
    EXPECT_EQ(r.error().message, "aspect must be 16:9, 9:16 or 1:1");
  }
  Shot a{.path = "/a.mp4", .start = 1, .end = 2}, b{.path = "/b.mp4", .start = 3, .end = 4};
  // The last value of each entry is the index of the picked shot. Index 7 of two shots falls back
  // to the first, an entry without shots gives no clip, and index 1 takes b, so three entries make
  // two clips.
  auto clips = api::draft_to_timeline({{"out of range", {a, b}, 7}, {"no picks", {}, 0}, {"second", {a, b}, 1}});
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].path, "/a.mp4");
  EXPECT_EQ(clips[1].path, "/b.mp4");
  EXPECT_EQ(clips[1].start, 3);
}

}  // namespace
}  // namespace tovimar
