// Projects over loopback HTTP: a draft saved in the editor's format, the
// listing, and opening a project in the window.
#include "api/routes/projects.hpp"
#include "support/api_fixture.hpp"
#include "editing/project_store.hpp"
#include "library/settings.hpp"
#include "platform/base_dirs.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ApiRoutes;

json pick(const std::string& id, double start = 1, double end = 3) {
  return json{{"id", id}, {"path", "/m/" + id + ".mp4"}, {"source", id + ".mp4"}, {"start", start}, {"end", end},
              {"kind", "clip"}};
}

TEST(ProjectData, DistinctChosenMomentsBecomeClips) {
  api::Draft draft;
  auto shot = [](const std::string& id) {
    Shot s;
    s.id = id;
    s.path = "/m/" + id;
    s.source = id;
    s.start = 1;
    s.end = 2.5;
    return s;
  };
  draft.aspect = "4:3";  // saved as it is
  draft.scenes = {{"one", {shot("a"), shot("b")}, 5},  // out of range: the first pick
                  {"two", {}, 0},
                  {"three", {shot("b"), shot("a")}, 1},  // "a" again: no second clip
                  {"four", {shot("c")}, 0}};
  json data = api::draft_to_project_data(draft, "aria");
  EXPECT_EQ(data["aspect"], "4:3");
  std::vector<std::string> members;
  for (auto& [k, v] : data.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"aspect", "audio", "bin", "clips", "keepSourceAudio", "resolution",
                                               "scenes", "subStyle", "subtitles", "voiceId"}));
  ASSERT_EQ(data["clips"].size(), 2u);
  EXPECT_EQ(data["clips"][0], json({{"binId", "a"}, {"id", "api1"}, {"kind", ""}, {"label", "a"}, {"path", "/m/a"},
                                    {"srcEnd", 2.5}, {"srcStart", 1.0}, {"thumb", ""}}));
  EXPECT_EQ(data["clips"][1]["binId"], "c");
  EXPECT_EQ(data["clips"][1]["id"], "api2");
  EXPECT_EQ(data["bin"][1]["id"], "c");
  EXPECT_EQ(data["scenes"][0]["chosen"], 0);
  EXPECT_EQ(data["scenes"][1], json({{"chosen", 0}, {"id", "scapi1"}, {"line", "two"}, {"narrationText", "two"},
                                     {"picks", json::array()}}));
  EXPECT_EQ(data["scenes"][2]["picks"].size(), 2u);
  EXPECT_EQ(data["subStyle"].dump(), R"({"color":"#FFFFFF","position":"bottom","size":64})");
}

TEST_F(ApiRoutes, SaveListAndOpenProjects) {
  EXPECT_EQ(call("GET", "/v1/projects").body, R"({"projects":[]})");
  EXPECT_TRUE(fs::is_directory(*data_dir() / "projects"));

  json draft{{"scenes", json::array({{{"line", "a beach"}, {"picks", json::array({pick("a")})}}})}};
  auto saved = call("POST", "/v1/projects", json{{"name", "Trip"}, {"draft", draft}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  json summary = saved.json()["project"];
  EXPECT_TRUE(saved.body.starts_with(R"({"project":{"created_at":)"));
  EXPECT_EQ(summary["name"], "Trip");
  EXPECT_EQ(summary["created_at"], summary["updated_at"]);
  const std::string id = summary["id"];
  auto project = load_project_by_id(id);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->data["voiceId"], "aria");
  EXPECT_EQ(project->data["clips"][0]["path"], "/m/a.mp4");

  // The same name again is another project; an empty name is kept.
  auto second = call("POST", "/v1/projects", json{{"name", ""}, {"draft", draft}});
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.json()["project"]["id"], id);
  auto listed = call("GET", "/v1/projects").json()["projects"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "");  // newest first
  EXPECT_EQ(listed[1], summary);

  auto no_scenes = call("POST", "/v1/projects", json{{"name", "x"}, {"draft", {{"scenes", json::array()}}}});
  EXPECT_EQ(no_scenes.body, R"({"code":"bad_request","error":"Draft has no scenes."})");
  EXPECT_EQ(call("POST", "/v1/projects", json{{"draft", draft}}).status, 422);

  // Opening: no id only shows the window; an unknown id leaves it alone; a known one is handed over.
  const int focused = shell_.focus_count();
  EXPECT_EQ(call("POST", "/v1/open", json::object()).body, R"({"opened":true})");
  EXPECT_EQ(shell_.focus_count(), focused + 1);
  EXPECT_TRUE(shell_.events_named("open-project").empty());
  auto unknown = call("POST", "/v1/open", json{{"project_id", "p0nothing"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":"not_found","error":"No project with id p0nothing"})");
  EXPECT_EQ(shell_.focus_count(), focused + 1);
  EXPECT_EQ(call("POST", "/v1/open", json{{"project_id", id}}).status, 200);
  auto opened = shell_.events_named("open-project");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].payload, id);
  EXPECT_EQ(call("POST", "/v1/open", json{{"project_id", 5}}).status, 422);

  // An id is looked up by its letters, digits, "_" and "-": p/<id> finds <id>.json and is handed on as given.
  EXPECT_EQ(call("POST", "/v1/open", json{{"project_id", "p/" + id.substr(1)}}).status, 200);
  EXPECT_EQ(shell_.events_named("open-project").back().payload, "p/" + id.substr(1));
}

}  // namespace
}  // namespace tovimar
