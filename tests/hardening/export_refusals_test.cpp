// Exports never write over a file of the library, into something that is not a
// regular file or into a kernel folder, and hold a clip's times to its media;
// an unknown person is not found. Over loopback HTTP and through the page's commands.
#include <sys/stat.h>

#include "app/dispatcher.hpp"
#include "editing/project_store.hpp"
#include "library/sources.hpp"
#include "support/api_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ApiRoutes;

json draft_with(const fs::path& clip, double start, double end) {
  json pick = {{"id", "a"}, {"path", clip.string()}, {"start", start}, {"end", end}};
  return json{{"scenes", json::array({{{"line", "x"}, {"picks", json::array({pick})}}})}, {"aspect", "16:9"}};
}

class ExportRefusals : public ApiRoutes {
 protected:
  void SetUp() override {
    ApiRoutes::SetUp();
    dir = test::make_temp_dir("export-refusals");
    clip = test::make_colour_clip(dir / "clip.mp4", {{"red", 1}, {"blue", 1}});
    library = test::make_temp_dir("library");
    original = test::make_colour_clip(library / "trip" / "original.mp4", {{"green", 1}});
    ASSERT_TRUE(write_sources({library.string()}));
  }
  fs::path dir, clip, library, original;
};

TEST_F(ExportRefusals, OutputsThatAreNoPlaceForAnExport) {
  ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.edl").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.mp4");
  fs::create_directories(dir / "folder.edl");
  fs::create_symlink(original, dir / "outside.mp4");
  fs::create_hard_link(original, dir / "hard.mp4");
  const std::string before = test::read_text(original);
  const std::string library_file = "out_path is a file of the library; refusing to overwrite it.";
  struct Case {
    const char* name;
    fs::path out;
    std::string message;  // the start of the refusal
    std::vector<std::string> exts = {"mp4", "edl"};
  } cases[] = {
      {"a FIFO", dir / "fifo", "out_path is not a regular file (got "},
      {"a folder", dir / "folder", "out_path is not a regular file (got "},
      {"a kernel folder", "/proc/self/out", "The folder of out_path cannot be written to (got "},
      // A timeline file is no media file: only the video export can name one.
      {"a file of the library", library / "trip" / "original", library_file, {"mp4"}},
      {"another spelling of it", library / "trip" / ".." / "trip" / "original", library_file, {"mp4"}},
      {"a link to it from outside", dir / "outside", library_file, {"mp4"}},
      {"a hard link to it from outside", dir / "hard", library_file, {"mp4"}},
  };
  for (const auto& c : cases) {
    for (const std::string& ext : c.exts) {
      SCOPED_TRACE(std::string(c.name) + " ." + ext);
      fs::path out = c.out;
      out += "." + ext;
      json body = {{"draft", draft_with(clip, 0, 1)}, {"out_path", out.string()}, {"overwrite", true}};
      if (ext == "edl") body["format"] = "edl";
      auto a = call("POST", ext == "mp4" ? "/v1/export/mp4" : "/v1/export/nle", body);
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_TRUE(a.json().value("error", "").starts_with(c.message)) << a.body;
    }
  }
  EXPECT_FALSE(app().state().jobs->running_of_kind("export"));

  // The page's export commands refuse a library file the same way.
  json clips = json::array({{{"path", clip.string()}, {"start", 0}, {"end", 1}}});
  auto rendered = call_command(app(), "export_timeline", {{"req", {{"clips", clips}, {"out", original.string()}}}});
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(), library_file);
  auto nle = call_command(app(), "export_nle",
                          {{"req", {{"clips", clips}, {"out", (dir / "outside.mp4").string()}, {"format", "edl"},
                                    {"fps", nullptr}, {"title", nullptr}}}});
  ASSERT_FALSE(nle);
  EXPECT_EQ(nle.error(), library_file);
  EXPECT_EQ(test::read_text(original), before) << "an original was changed";

  // Beside the originals, a new name is still fine.
  auto beside = call("POST", "/v1/export/nle",
                     json{{"draft", draft_with(clip, 0, 1)}, {"out_path", (library / "trip" / "cut.edl").string()},
                      {"format", "edl"}});
  EXPECT_EQ(beside.status, 200) << beside.body;
}

TEST_F(ExportRefusals, ClipTimesAreHeldToTheMedia) {
  auto edl = call("POST", "/v1/export/nle",
                  json{{"draft", draft_with(clip, 0.5, 1e308)}, {"out_path", (dir / "far.edl").string()}, {"format", "edl"}});
  ASSERT_EQ(edl.status, 200) << edl.body;
  const std::string text = test::read_text(dir / "far.edl");
  // 10 frames a second: the out-point is held at the source's end, 2 s.
  EXPECT_NE(text.find("00:00:00:05 00:00:02:00 00:00:00:00 00:00:01:05"), std::string::npos) << text;
}

TEST_F(ExportRefusals, AnUnknownPersonIsNotFound) {
  auto a = call("GET", "/v1/people/nobody/clips");
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.json()["code"], "not_found");
}

}  // namespace
}  // namespace tovimar
