/*
 * Covers the commands that choose, scan and load media folders, called by name through the
 * dispatcher as the page would call them. One test pins the command table itself; the others build
 * a fresh app on a headless shell, prepare a folder, a dialog answer or library rows, and compare
 * the answers. Where member order matters the raw answer text is examined, because parsed JSON
 * objects do not keep it.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "library/library_counts.hpp"
#include "library_fixture.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using namespace test;

TEST(SourceCommands, AreInTheCommandTableWithTheirKeys) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"pick_folder", {}},
      {"scan_library", {"root"}},
      {"index_source", {"state", "root"}},
      {"load_library", {"state"}},
      {"remove_source", {"state", "root"}},
      {"remove_items", {"state", "paths", "exclude"}},
      {"trash_items", {"state", "paths"}},
      {"recorded_date", {"path", "kind"}},
      {"best_covers", {"state"}},
      {"get_frames", {"state", "path"}},
  };
  // The keys are compared in order, not as a set. The key "state" is listed in the table, yet
  // load_library succeeds below with no arguments, so callers need not supply it.
  for (const auto& [name, keys] : expected) {
    const CommandSpec* spec = command_table().find(name);
    // Stops the test here, since the next lines dereference the pointer.
    ASSERT_TRUE(spec) << name;
    EXPECT_EQ(spec->keys, keys) << name;
    EXPECT_EQ(spec->runs, Runs::task) << name;
  }
}

TEST(SourceCommands, PickFolderAnswersTheChoiceOrNull) {
  HeadlessShell shell;
  App app(shell);
  // The prepared choice serves one call; the second call finds none left and answers null.
  shell.answer_pick_folder("/home/me/Videos");
  EXPECT_EQ(call_command(app, "pick_folder", json::object()).value(), "/home/me/Videos");
  EXPECT_EQ(call_command(app, "pick_folder", json::object()).value(), nullptr);  // cancelled
}

TEST(SourceCommands, LoadLibraryAnswersNullWithoutAUsableLibrary) {
  HeadlessShell shell;
  App app(shell);
  EXPECT_EQ(call_command(app, "load_library", json::object()).value(), nullptr);  // no table
  // An empty row list still creates the table, which separates "no table" from "no rows"; both
  // must answer null.
  add_library_rows(app, {});
  EXPECT_EQ(call_command(app, "load_library", json::object()).value(), nullptr);  // no rows
  // Three rows over two distinct paths: a.mp4 has two frames and b.jpg one. The photo counts under
  // "videos" too, hence 2 and 3.
  add_library_rows(app, {{"/m/a.mp4", 0, "a0.jpg"}, {"/m/a.mp4", 2, "a1.jpg"}, {"/m/b.jpg", 0, "b.jpg"}});
  // No embedder installed: the vector size is not checked.
  EXPECT_EQ(call_command(app, "load_library", json::object()).value(), (json{{"videos", 2}, {"frames", 3}}));
  EXPECT_EQ(call_command_text(app, "load_library", json::object()).value(), R"({"videos":2,"frames":3})") << "the record's order";
  // An embedder of another output size: the library must be rebuilt first.
  auto conn = store_of(app);
  // The rows' vectors have 3 components. Asking for 512 gives a successful but empty result rather
  // than an error, which is why value() is taken before the test for false.
  EXPECT_FALSE(library_counts(conn, 512).value());
  EXPECT_EQ(library_counts(conn, 3).value()->frames, 3u);
}

TEST(SourceCommands, ScanAndIndexRefuseWhatIsNotAFolder) {
  HeadlessShell shell;
  App app(shell);
  const auto folder = make_temp_dir("media");
  make_still(folder / "still.jpg", 32, 24);
  write_text(folder / "notes.txt", "x");
  auto scanned = call_command(app, "scan_library", {{"root", folder.string()}});
  ASSERT_TRUE(scanned) << scanned.error();
  // Only the picture is listed; notes.txt is passed over without an error.
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ((*scanned)[0]["kind"], "image");
  EXPECT_EQ((*scanned)[0]["path"], (folder / "still.jpg").string());
  // As the page receives it: the item's members in the record's order.
  auto written = call_command_text(app, "scan_library", {{"root", folder.string()}});
  ASSERT_TRUE(written) << written.error();
  // ordered_json keeps the members as written, where the plain type would sort them and hide a
  // wrong order.
  const auto items = nlohmann::ordered_json::parse(*written);
  std::vector<std::string> keys;
  for (const auto& [key, value] : items.at(0).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "kind", "dur", "w", "h", "size", "format", "ratio", "thumb"}))
      << *written;

  // The path exists but is a regular file, so the refusal is about its kind, not about absence.
  const std::string file = (folder / "notes.txt").string();
  for (const char* command : {"scan_library", "index_source"}) {
    auto refused = call_command(app, command, {{"root", file}});
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), "不是有效目录: " + file) << command;
  }
  // A missing argument is refused with a different message from that for an unsuitable folder.
  auto missing = call_command(app, "index_source", json::object());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing required key root"), std::string::npos);
}

}  // namespace
}  // namespace tovimar
