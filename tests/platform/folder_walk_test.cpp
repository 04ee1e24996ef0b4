#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "library/sources.hpp"
#include "platform/folder_walk.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// Both walks list the same files: regular files at any depth, not what a link
// points at, nothing of a folder that cannot be read or that `enter` refuses;
// the second with each file's modification time as a stat of its path gives it.
TEST(FolderWalk, ListsRegularFilesWithTheirTimesAndSkipsLinksAndRefusedFolders) {
  const fs::path root = test::make_temp_dir("walk");
  test::write_text(root / "a.mp4", "a");
  test::write_text(root / "one" / "two" / "b.jpg", "b");
  test::write_text(root / "skipped" / "c.jpg", "c");
  test::write_text(root / "locked" / "d.jpg", "d");
  fs::create_symlink(root / "a.mp4", root / "link.mp4");
  fs::create_directory_symlink(root / "one", root / "linked-folder");
  fs::last_write_time(root / "a.mp4", fs::last_write_time(root / "a.mp4") - std::chrono::hours(30));
  ::chmod((root / "locked").c_str(), 0);
  const bool locked_unreadable = ::access((root / "locked").c_str(), R_OK) != 0;  // root reads anything

  auto enter = [&](const fs::path& p) { return p.filename() != "skipped"; };
  std::vector<fs::path> plain;
  walk_folder(root, enter, [&](const fs::path& p) { plain.push_back(p); });
  std::map<fs::path, double> timed;
  walk_folder_with_mtimes(root, enter, [&](const fs::path& p, double mtime) { timed[p] = mtime; });
  ::chmod((root / "locked").c_str(), 0755);

  std::set<fs::path> want = {root / "a.mp4", root / "one" / "two" / "b.jpg"};
  if (!locked_unreadable) want.insert(root / "locked" / "d.jpg");
  EXPECT_EQ(std::set<fs::path>(plain.begin(), plain.end()), want);
  EXPECT_EQ(plain.size(), want.size());
  ASSERT_EQ(timed.size(), want.size());
  for (const auto& [path, mtime] : timed) EXPECT_DOUBLE_EQ(mtime, file_mtime_secs(path)) << path;

  std::size_t missing = 0;
  walk_folder(root / "absent", enter, [&](const fs::path&) { ++missing; });
  EXPECT_EQ(missing, 0u);
}

}  // namespace
}  // namespace tovimar
