/*
 * Tests taking files out of the library, either from the tables alone with remove_items or
 * together with moving the file to the trash with trash_items. Both act on paths that belong to
 * the library, meaning paths inside a source folder or with rows in the library table, and both
 * answer with counts of what is left. Sources have to be written and rows added before the command
 * runs. The last test calls move_to_trash directly to check names, info files and failures. Files
 * and trash live in test folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "app/dispatcher.hpp"
#include "library/sources.hpp"
#include "library/items.hpp"
#include "library_fixture.hpp"
#include "platform/trash.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Identifies the file behind a path, or gives 0 when it can't be read. Replacing a file with a
// newly created one changes the inode, so an equal number before and after shows that no
// replacement took place.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(RemoveItems, DeletesInChunksFromEveryTableAndExcludesOnce) {
  HeadlessShell shell;
  App app(shell);
  ASSERT_TRUE(write_sources({"/m"}));
  std::vector<std::string> gone;
  for (int i = 0; i < 450; ++i) gone.push_back(fmt::format("/m/clip{:03}.mp4", i));
  // The apostrophe would end a quoted string early if the path went into a delete condition
  // unescaped. With it, 451 paths are removed in one call.
  gone.push_back("/m/it's.mp4");
  std::vector<FrameSpec> frames;
  for (const auto& p : gone) frames.push_back({p, 0, p + ".jpg"});
  // The kept file has two frames, so the counts of videos and frames in the answer differ and
  // can't be mixed up.
  frames.push_back({"/m/keep.mp4", 0, "k0.jpg"});
  frames.push_back({"/m/keep.mp4", 2, "k1.jpg"});
  add_library_rows(app, frames);
  auto all = gone;
  all.push_back("/m/keep.mp4");
  for (const char* t : {"speech", "captions", "faces"}) add_file_rows(app, t, all);

  auto answer = call_command(app, "remove_items", {{"paths", gone}, {"exclude", true}});
  ASSERT_TRUE(answer) << answer.error();
  // The summary counts what remains in the library, not what was removed: one video with two
  // frames.
  EXPECT_EQ(*answer, (json{{"videos", 1}, {"frames", 2}}));
  EXPECT_EQ(table_paths(app, "library"), (std::vector<std::string>{"/m/keep.mp4", "/m/keep.mp4"}));
  for (const char* t : {"speech", "captions", "faces"})
    EXPECT_EQ(table_paths(app, t), std::vector<std::string>{"/m/keep.mp4"}) << t;
  EXPECT_FALSE(table_paths(app, "ocr"));  // a missing table is skipped, not made
  auto excluded = load_excluded();
  EXPECT_EQ(excluded, std::set<std::string>(gone.begin(), gone.end()));

  // Already excluded, or nothing given: excluded.json is not written again.
  const auto file = *excluded_path();
  const ino_t before = inode_of(file);
  // The first round repeats paths that are already excluded and have no rows left; the second
  // passes an empty list. Both succeed with the same summary.
  for (const json& paths : {json(gone), json::array()}) {
    auto again = call_command(app, "remove_items", {{"paths", paths}, {"exclude", true}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (json{{"videos", 1}, {"frames", 2}}));
  }
  EXPECT_EQ(inode_of(file), before);

  // exclude null counts as false.
  auto kept = call_command(app, "remove_items", {{"paths", {"/m/keep.mp4"}}, {"exclude", nullptr}});
  ASSERT_TRUE(kept) << kept.error();
  // The last file is gone now, so an emptied library table answers with zeros.
  EXPECT_EQ(*kept, (json{{"videos", 0}, {"frames", 0}}));
  EXPECT_FALSE(load_excluded().contains("/m/keep.mp4"));

  // A single string isn't accepted in place of a list.
  auto bad = call_command(app, "remove_items", {{"paths", "/m/a.mp4"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid args `paths` for command `remove_items`"), std::string::npos);
}

TEST(RemoveItems, LeavesPathsOutsideTheLibraryAlone) {
  HeadlessShell shell;
  App app(shell);
  ASSERT_TRUE(write_sources({"/m"}));
  // No library table: nothing is indexed, so no other table is touched.
  const std::vector<std::string> paths = {"/m/a.mp4", "/elsewhere/b.mp4", "/m/../etc/c.mp4", "/m", "m/d.mp4"};
  add_file_rows(app, "speech", paths);
  add_file_rows(app, "faces", paths);
  auto answer = call_command(app, "remove_items", {{"paths", paths}, {"exclude", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"videos", 0}, {"frames", 0}}));
  EXPECT_EQ(table_paths(app, "speech"), paths);
  EXPECT_EQ(table_paths(app, "faces"), paths);
  // The exclusion is recorded even though there was no library table, but just for the path inside
  // the source.
  EXPECT_EQ(load_excluded(), std::set<std::string>{"/m/a.mp4"});

  // With a library table, only the library's file leaves them.
  add_library_rows(app, {{"/m/keep.mp4", 0, "k.jpg"}});
  // /m/a.mp4 has no library row either. Lying inside the source is enough for its rows in the
  // other tables to be deleted.
  auto removed = call_command(app, "remove_items", {{"paths", paths}});
  ASSERT_TRUE(removed) << removed.error();
  const std::vector<std::string> left(paths.begin() + 1, paths.end());
  EXPECT_EQ(table_paths(app, "speech"), left);
  EXPECT_EQ(table_paths(app, "faces"), left);

  // A path with library rows belongs, wherever it lies.
  add_library_rows(app, {{"/elsewhere/b.mp4", 0, "b.jpg"}});
  auto members = library_members(store_of(app), {"/elsewhere/b.mp4", "/elsewhere/c.mp4"}, {"/m"});
  ASSERT_TRUE(members) << members.error();
  // The two paths share a folder outside the source. The first has a library row and the second
  // doesn't, so the folder alone decides nothing here.
  EXPECT_EQ(*members, (std::vector<bool>{true, false}));
}

TEST(TrashItems, MovesPresentFilesToTheTrashAndReportsTheRest) {
  HeadlessShell shell;
  App app(shell);
  const fs::path source = make_temp_dir("source");
  // This file exists, so its failure below comes from lying outside the library and not from being
  // absent.
  const fs::path outside = make_temp_dir("outside") / "o.mp4";
  ASSERT_TRUE(write_sources({source.string()}));
  const std::string present = (source / "present clip.mp4").string();
  const std::string missing = (source / "missing.mp4").string();
  write_text(present, "video");
  write_text(outside, "not ours");
  add_library_rows(app, {{present, 0, "p0.jpg"}, {present, 1, "p1.jpg"}, {missing, 0, "m.jpg"}});
  add_file_rows(app, "speech", {present, missing});

  auto answer = call_command(app, "trash_items", {{"paths", {missing, present, outside.string()}}});
  ASSERT_TRUE(answer) << answer.error();
  // Failed paths come back in the order they were given. The missing file keeps its row, which
  // leaves one video with one frame in the summary.
  EXPECT_EQ(*answer, (json{{"summary", {{"videos", 1}, {"frames", 1}}}, {"failed", {missing, outside.string()}}}));
  // As the page receives it: members in the record's order (the failed paths are trashed by now).
  auto written = call_command_text(app, "trash_items", {{"paths", {missing}}});
  ASSERT_TRUE(written) << written.error();
  // Text is compared because JSON equality ignores the order of members. The missing file fails
  // again, so the tables stay as they were.
  EXPECT_EQ(*written, R"({"summary":{"videos":1,"frames":1},"failed":[)" + json(missing).dump() + "]}");
  EXPECT_EQ(table_paths(app, "library"), std::vector<std::string>{missing});
  EXPECT_EQ(table_paths(app, "speech"), std::vector<std::string>{missing});

  const fs::path trash = *home_trash_dir();
  EXPECT_EQ(trash, test_root() / "home/.local/share/Trash");
  EXPECT_FALSE(fs::exists(present));
  EXPECT_EQ(read_text(trash / "files/present clip.mp4"), "video");
  const std::string info = read_text(trash / "info/present clip.mp4.trashinfo");
  // The dot doesn't match a line break, so the group captures the Path line alone, and regex_match
  // requires the whole file to have this shape.
  const std::regex shape("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(info, m, shape)) << info;
  EXPECT_EQ(m[1].str(), trashinfo_escape(present));
  EXPECT_NE(m[1].str().find("present%20clip.mp4"), std::string::npos);
  EXPECT_TRUE(fs::exists(outside));  // outside the library: refused, untouched
}

TEST(Trash, NamesCollisionsApartAndNeverDeletes) {
  // Three files with one name in different folders, each holding its folder's name, so the text
  // tells later which one landed where.
  const fs::path a = make_temp_dir("a"), b = make_temp_dir("b"), c = make_temp_dir("c");
  for (const auto& d : {a, b, c}) write_text(d / "take.one.mp4", d.filename().string());
  std::vector<std::string> names;
  for (const auto& d : {a, b, c}) {
    auto moved = move_to_trash(d / "take.one.mp4");
    ASSERT_TRUE(moved) << moved.error();
    names.push_back(moved->filename().string());
    EXPECT_TRUE(fs::exists(home_trash_dir()->parent_path() / "Trash/info" / (names.back() + ".trashinfo")));
  }
  // The number goes before the last extension, giving "take.one 2.mp4", and counting starts at 2
  // because the first file keeps its name.
  EXPECT_EQ(names, (std::vector<std::string>{"take.one.mp4", "take.one 2.mp4", "take.one 3.mp4"}));
  EXPECT_EQ(read_text(*home_trash_dir() / "files/take.one 3.mp4"), c.filename().string());

  // Nothing to move: an error, and no info file left behind.
  auto gone = move_to_trash(a / "take.one.mp4");
  EXPECT_FALSE(gone);
  // A trash that cannot be written: the file stays where it is.
  const fs::path info = *home_trash_dir() / "info";
  // Without write permission no info file can be created here. The permissions are restored right
  // after the move, before any check, so that the folder is usable again whatever the outcome.
  fs::permissions(info, fs::perms::owner_read | fs::perms::owner_exec);
  write_text(a / "kept.mp4", "kept");
  auto refused = move_to_trash(a / "kept.mp4");
  fs::permissions(info, fs::perms::owner_all);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(refused);
    EXPECT_EQ(read_text(a / "kept.mp4"), "kept");
  }
  // Three moves left three info files. Despite its name, refused holds a value when the move
  // succeeded, as it can for root, and then there is a fourth.
  const auto info_files = static_cast<std::size_t>(std::distance(fs::directory_iterator(info), {}));
  EXPECT_EQ(info_files, refused ? 4u : 3u);
}

}  // namespace
}  // namespace tovimar
