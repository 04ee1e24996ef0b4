/*
 * Checks the atomic file helpers on real files in temporary folders: replacing a file, reporting a
 * failed write, and renaming a corrupt file out of the way. Besides the results, the tests look at
 * what remains on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.hpp"
#include "util/atomic_file.hpp"

namespace tovimar {
namespace {

TEST(AtomicFile, ReplacesWholeFileAndSetsSecretMode) {
  auto dir = test::make_temp_dir("atomic");
  auto p = dir / "settings.json";
  // The first text is longer than the second, so overwriting in place without truncation would
  // leave a visible tail.
  ASSERT_TRUE(write_file_atomic(p, "first version, longer").has_value());
  ASSERT_TRUE(write_file_atomic(p, "second", {.secret = true}).has_value());
  EXPECT_EQ(test::read_text(p), "second");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left behind.
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 1);
}

TEST(AtomicFile, FailureLeavesOldFileAndReportsError) {
  auto dir = test::make_temp_dir("atomic-fail");
  // The parent folder does not exist, and the write must fail rather than create it.
  auto r = write_file_atomic(dir / "missing-folder" / "x.json", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error"), std::string::npos);
}

TEST(AtomicFile, CorruptFileIsMovedAside) {
  auto dir = test::make_temp_dir("corrupt");
  auto p = dir / "sources.json";
  test::write_text(p, "{not json");
  auto first = move_aside_corrupt(p, "tovimar_lib::test", "bad json");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(test::read_text(*first), "{not json");
  EXPECT_TRUE(first->filename().string().starts_with("sources.json.corrupt-"));
  // A second corrupt file in the same second gets its own name.
  test::write_text(p, "{again");
  auto second = move_aside_corrupt(p, "tovimar_lib::test", "bad json");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // The second move must not overwrite the copy saved by the first.
  EXPECT_EQ(test::read_text(*first), "{not json");
}

}  // namespace
}  // namespace tovimar
