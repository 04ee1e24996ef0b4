// The export routes over loopback HTTP: the checks made before anything is
// written, an MP4 export job of a saved project, and the timeline files.
#include <unistd.h>

#include "api/jobs.hpp"
#include "api/routes/export.hpp"
#include "support/api_fixture.hpp"
#include "editing/project_store.hpp"
#include "platform/base_dirs.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ApiRoutes;

// Each pick gets a scene of its own, so scene order is pick order. An empty list gives a draft
// whose "scenes" is an empty array, which the "no picks" case relies on.
json draft_of(const std::vector<json>& picks, const std::string& aspect = "16:9") {
  json scenes = json::array();
  for (const auto& p : picks) scenes.push_back({{"line", "x"}, {"picks", json::array({p})}});
  return json{{"scenes", scenes}, {"aspect", aspect}};
}

// The id joins file name and start: red.mp4 at 0.5 gives "red.mp40.500000". Picks of one file at
// different starts therefore differ, while the same start twice would repeat an id. The path goes
// in as given, so a relative one stays relative.
json pick(const fs::path& path, double start, double end) {
  return json{{"id", path.filename().string() + std::to_string(start)}, {"path", path.string()},
              {"start", start}, {"end", end}};
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. After a failed
// save the caller gets an empty id, and the missing result is never dereferenced.
std::string save_project(const std::string& name, json data) {
  auto saved = write_project(SaveProjectInput{std::nullopt, name, std::move(data)});
  EXPECT_TRUE(saved) << saved.error();
  return saved ? saved->id : std::string();
}

class Export : public ApiRoutes {
 protected:
  // The base fixture is set up first. The clip has a red part and then a blue one, and the tests
  // take their ranges from 0 to 2.
  void SetUp() override {
    ApiRoutes::SetUp();
    dir = test::make_temp_dir("export");
    clip = test::make_colour_clip(dir / "red.mp4", {{"red", 1}, {"blue", 1}}, true);
  }
  fs::path dir, clip;
};

// Each case goes to both export routes and must be refused with the listed status. At the end, no
// export job may be running and the existing file must be untouched.
TEST_F(Export, ChecksBeforeAnything) {
  // A hard link has its own path and nothing to resolve, so comparing paths, even canonical ones,
  // would not show that it is the source. The file's identity has to be compared.
  fs::create_hard_link(clip, dir / "hard.mp4");
  fs::create_symlink(clip, dir / "link.mp4");
  // The content is a marker, read back after the loop to show that no refused request wrote over
  // the file.
  test::write_text(dir / "taken.mp4", "x");
  // Stored directly rather than through a route. The clip itself is usable, from 0 to 1, which
  // leaves the 4:3 aspect as the reason for refusal.
  const std::string tall = save_project("tall", json{{"aspect", "4:3"}, {"clips", json::array({{{"path", clip.string()},
                                                                                                 {"srcStart", 0},
                                                                                                 {"srcEnd", 1}}})}});
  // The one clip runs from 1 to 1, so it has no length, and a project that does list a clip still
  // counts as empty. It names no aspect either, yet the expected message is about the timeline.
  const std::string hollow = save_project(
      "hollow", json{{"clips", json::array({{{"path", clip.string()}, {"srcStart", 1}, {"srcEnd", 1}}})}});
  const json good = draft_of({pick(clip, 0, 1)});
  // The body is taken by value, so adding out_path changes a copy and `good` stays usable for the
  // other cases.
  auto with = [&](json body, const std::string& out) {
    body["out_path"] = out;
    return body;
  };
  struct Case {
    const char* name;
    json body;
    int status;
    std::string message;
  } cases[] = {
      {"unknown project wins over a draft", {{"project_id", "p0none"}, {"draft", good}}, 404, "No project with id p0none"},
      {"nothing to export", json::object(), 400, "Pass project_id or draft."},
      {"project aspect", {{"project_id", tall}}, 400, "aspect must be 16:9, 9:16 or 1:1"},
      {"empty project", {{"project_id", hollow}}, 400, "The timeline is empty."},
      {"no picks", {{"draft", draft_of({})}}, 400, "The timeline is empty."},
      {"relative clip", {{"draft", draft_of({pick("media/a.mp4", 0, 1)})}}, 400,
       "Clip is not an existing file (got media/a.mp4)."},
      {"missing clip", {{"draft", draft_of({pick(dir / "none.mp4", 0, 1)})}}, 400,
       "Clip is not an existing file (got " + (dir / "none.mp4").string() + ")."},
      {"folder as clip", {{"draft", draft_of({pick(dir, 0, 1)})}}, 400,
       "Clip is not an existing file (got " + dir.string() + ")."},
      {"relative out", with({{"draft", good}}, "exports/a.mp4"), 400,
       "out_path must be an absolute path (got exports/a.mp4)."},
      {"other extension", with({{"draft", good}}, "/tmp/a.mov"), 400, "out_path must end in .mp4"},
      {"only an extension", with({{"draft", good}}, "/tmp/.mp4"), 400, "out_path must end in .mp4"},
      {"missing folder", with({{"draft", good}}, (dir / "no" / "a.mp4").string()), 400,
       "The folder of out_path does not exist (got " + (dir / "no" / "a.mp4").string() + ")."},
      {"the source itself", with({{"draft", good}, {"overwrite", true}}, clip.string()), 400,
       "out_path is one of the timeline's source files; refusing to overwrite it."},
      {"another spelling", with({{"draft", good}, {"overwrite", true}}, (dir / "." / "red.mp4").string()), 400,
       "out_path is one of the timeline's source files; refusing to overwrite it."},
      {"a link to it", with({{"draft", good}, {"overwrite", true}}, (dir / "link.mp4").string()), 400,
       "out_path is one of the timeline's source files; refusing to overwrite it."},
      {"a hard link to it", with({{"draft", good}, {"overwrite", true}}, (dir / "hard.mp4").string()), 400,
       "out_path is one of the timeline's source files; refusing to overwrite it."},
      {"exists", with({{"draft", good}}, (dir / "taken.mp4").string()), 400,
       (dir / "taken.mp4").string() + " already exists. Pick another name or pass overwrite: true."},
  };
  for (const auto& c : cases) {
    // These are EXPECT checks, so one failing case does not hide the ones after it; the streamed
    // name tells which it was.
    auto a = call("POST", "/v1/export/mp4", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.json()["error"], c.message) << c.name;
    // Only the status is compared here, as this route's wording may differ. A 400 therefore does
    // not tell which of its checks refused the request.
    auto nle = call("POST", "/v1/export/nle", c.body);
    EXPECT_EQ(nle.status, c.status) << c.name;
  }
  EXPECT_FALSE(app().state().jobs->running_of_kind("export"));
  EXPECT_EQ(test::read_text(dir / "taken.mp4"), "x");
}

// Follows one project through a default path, the finished render, a refused and an allowed
// overwrite, and a competing request. Each step needs the one before, because the path chosen by
// the server is reused later.
TEST_F(Export, Mp4JobOfASavedProject) {
  // The second clip's path is a number, not a string. The job must still end as done, so such an
  // entry may not fail the export of the usable clip.
  const std::string id = save_project(
      "Trip: Day 1/2", json{{"aspect", "9:16"},
                            {"clips", json::array({{{"path", clip.string()}, {"srcStart", 0.5}, {"srcEnd", 1.5}},
                                                   {{"path", 7}, {"srcStart", 0}, {"srcEnd", 1}}})}});
  // Without out_path the file goes to the Tovimar folder of the videos folder.
  auto started = call("POST", "/v1/export/mp4", json{{"project_id", id}, {"draft", "ignored"}});
  // A draft of the wrong type is refused even though project_id is valid. No job may start here,
  // or the next request could be answered with 409.
  EXPECT_EQ(started.status, 422) << "the draft must still read";
  // This route does not act on "format": the result is still an .mp4.
  started = call("POST", "/v1/export/mp4", json{{"project_id", id}, {"format", "edl"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string out = started.json()["out_path"];
  const fs::path out_path(out);
  EXPECT_EQ(out_path.parent_path(), videos_dir() / "Tovimar");
  // The characters ":" and "/" each become "_". The closing space belongs to the check: it
  // separates the title from the rest of the name, which is left unchecked.
  EXPECT_TRUE(out_path.filename().string().starts_with("Trip_ Day 1_2 ")) << out;
  EXPECT_EQ(out_path.extension(), ".mp4");

  auto job = wait_for_job(started.json()["job_id"]);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["kind"], "export");
  EXPECT_EQ(job["result"]["path"], out);
  ASSERT_TRUE(fs::exists(out_path));
  // The "file:" prefix names the protocol, so nothing in the path can be read as one. With p=0 the
  // section name is left out and the line starts with the width.
  auto probed = run_process(ProcessCommand{"ffprobe", {"-v", "error", "-show_entries", "stream=width,height",
                                                       "-of", "csv=p=0", "file:" + out}});
  ASSERT_TRUE(probed && probed->success());
  // "1080,1920" is nine characters, so the cut drops the line end and whatever other streams
  // print. The size is the 9:16 aspect of the project.
  EXPECT_EQ(probed->stdout_text.substr(0, 9), "1080,1920");
  // One event for one finished job; the request refused with 422 sent none.
  EXPECT_EQ(shell_.events_named("export-finished").size(), 1u);

  // The same path again needs overwrite; with it a new job renders over the file.
  auto again = call("POST", "/v1/export/mp4", json{{"project_id", id}, {"out_path", out}});
  EXPECT_EQ(again.status, 400);
  again = call("POST", "/v1/export/mp4", json{{"project_id", id}, {"out_path", out}, {"overwrite", true}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["out_path"], out);
  // While it runs a second export is busy (unless the first has already ended).
  auto busy = call("POST", "/v1/export/mp4", json{{"project_id", id}, {"out_path", (dir / "b.mp4").string()}});
  // Both outcomes are valid, since the render may end before this request arrives. A 409 has to
  // name the job that is in the way.
  if (busy.status == 409) {
    EXPECT_EQ(busy.json()["job_id"], again.json()["job_id"]);
  } else {
    EXPECT_EQ(busy.status, 200) << busy.body;
  }
  EXPECT_EQ(wait_for_job(again.json()["job_id"])["state"], "done");
  // Only a 200 brought a job of its own; after a 409 the id is the one already waited for. With
  // both waits done, no render is still running when the test ends.
  if (busy.status == 200) EXPECT_EQ(wait_for_job(busy.json()["job_id"])["state"], "done");
}

TEST_F(Export, TimelineFiles) {
  // Two adjoining ranges of one file, 0 to 1 and 1 to 2, with different ids because their starts
  // differ.
  const json draft = draft_of({pick(clip, 0, 1), pick(clip, 1, 2)});
  auto bad = call("POST", "/v1/export/nle", json{{"draft", draft}, {"format", "mov"}});
  EXPECT_EQ(bad.body, R"({"code":"bad_request","error":"format must be fcpxml, xml or edl"})");

  // Format and extension are both accepted in capitals, and the answer keeps the path's spelling.
  auto edl = call("POST", "/v1/export/nle", json{{"draft", draft}, {"format", "EDL"},
                                                  {"out_path", (dir / "cut.EDL").string()}});
  ASSERT_EQ(edl.status, 200) << edl.body;
  EXPECT_EQ(edl.body, json({{"path", (dir / "cut.EDL").string()}}).dump());
  // The answer holds a path and no job id: the file is read at once, so it has to be written
  // before the route answers.
  std::string text = test::read_text(dir / "cut.EDL");
  EXPECT_TRUE(text.starts_with("TITLE: Tovimar Cut\nFCM: NON-DROP FRAME\n001  AX")) << text;

  // "xml" yields the same kind of file as its name suggests for "fcpxml": the extension is .fcpxml
  // and the content has asset-clip elements. Without a project, the title falls back to "Tovimar
  // Cut".
  auto xml = call("POST", "/v1/export/nle", json{{"draft", draft}, {"format", "xml"}});
  ASSERT_EQ(xml.status, 200) << xml.body;
  const fs::path written = xml.json()["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), videos_dir() / "Tovimar");
  EXPECT_TRUE(written.filename().string().starts_with("Tovimar Cut "));
  EXPECT_EQ(written.extension(), ".fcpxml");
  EXPECT_NE(test::read_text(written).find("<asset-clip ref=\"r2\""), std::string::npos);
  EXPECT_FALSE(app().state().jobs->running_of_kind("export"));

  // A pick that ends before it starts goes to the render as it is.
  auto backwards = call("POST", "/v1/export/mp4",
                        json{{"draft", draft_of({pick(clip, 1.5, 0.5)})}, {"out_path", (dir / "back.mp4").string()}});
  // The pick runs from 1.5 to 0.5, and the request is still accepted. Only the job's state and the
  // file's existence are checked, not the length or content of the video.
  ASSERT_EQ(backwards.status, 200) << backwards.body;
  EXPECT_EQ(wait_for_job(backwards.json()["job_id"])["state"], "done");
  EXPECT_TRUE(fs::exists(dir / "back.mp4"));
}

// A plain TEST without the API fixture, so it clears the app directories itself before asking for
// paths.
TEST(ExportPaths, DefaultNamesKeepLettersOfAnyScript) {
  test::clear_app_dirs();
  // `name` is the cleaned title expected at the start of the file name, without the space that
  // follows it.
  struct Case {
    std::string title, name;
  } cases[] = {
      {"Trip: Day 1/2", "Trip_ Day 1_2"},
      {"  Été à 東京 ★ ", "Été à 東京 _"},
      {"", ""},
      {"a\tb\xff", "a_b_"},
  };
  for (const auto& c : cases) {
    // Outer spaces are trimmed while inner ones and letters such as "É" or "東" stay; the star
    // becomes "_". In "a\tb\xff" the tab and the stray byte each become "_", giving "a_b_". The
    // extension is passed without its dot.
    auto path = api::default_export_path(c.title, "mp4");
    ASSERT_TRUE(path) << c.title;
    std::string file = fs::path(*path).filename().string();
    // The added space makes the whole cleaned title match, not just its beginning. For an empty
    // title it means that the file name starts with a space.
    EXPECT_TRUE(file.starts_with(c.name + " ")) << c.title << " -> " << file;
    EXPECT_TRUE(file.ends_with(".mp4"));
  }
}

}  // namespace
}  // namespace tovimar
