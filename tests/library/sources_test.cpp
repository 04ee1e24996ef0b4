/*
 * Tests the lists of source folders and excluded files, which live as JSON in the data folder, and
 * the helper that reads a file's modification time. The list functions are called directly and the
 * files read back, so both the stored text and the loaded value are checked. Paths are compared as
 * exact strings, and the tests also pin when a file must not be rewritten.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/dispatcher.hpp"
#include "library/sources.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

// The folders are emptied before each test because the lists persist on disk.
class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }
  fs::path sources_file() { return *data_dir() / "sources.json"; }
  fs::path excluded_file() { return *data_dir() / "excluded.json"; }
};

TEST_F(SourcesTest, WrittenTextAndReading) {
  struct Case {
    std::vector<std::string> folders;
    std::string text;
  };
  // An empty list is written as "[]" on one line, others with two-space indentation. "/b/" and
  // "/b" stay separate entries, and non-ASCII names are written as they are, not as escapes.
  std::vector<Case> cases = {
      {{}, "[]"},
      {{"/Users/me/Movies"}, "[\n  \"/Users/me/Movies\"\n]"},
      {{"/b/", "/b", "/视频"}, "[\n  \"/b/\",\n  \"/b\",\n  \"/视频\"\n]"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_sources(c.folders));
    EXPECT_EQ(test::read_text(sources_file()), c.text);
    EXPECT_EQ(load_sources(), c.folders);
  }
  // One bad element discards the whole list: the valid "/a" before the 3 is not kept.
  for (const char* bad : {R"(["/a", 3])", R"(["/a"] x)", R"({"a":1})", "[", ""}) {
    test::write_text(sources_file(), bad);
    EXPECT_EQ(load_sources(), std::vector<std::string>{}) << bad;
  }
  // White space around the array is accepted, unlike the trailing "x" above.
  test::write_text(sources_file(), " [\"/a\"]\n");
  HeadlessShell shell;
  App app(shell, 2);
  EXPECT_EQ(*call_command(app, "list_sources", json::object()), json({"/a"}));
}

TEST_F(SourcesTest, AddingAndTakingOutFolders) {
  // Writing keeps duplicates as given. Adding "/b" again changes nothing, while "/b/" is another
  // string and goes to the end. Removing "/a" takes out both of its entries.
  ASSERT_TRUE(write_sources({"/a", "/b", "/a", "/c"}));
  ASSERT_TRUE(add_source_folder("/b"));
  ASSERT_TRUE(add_source_folder("/b/"));
  EXPECT_EQ(load_sources(), (std::vector<std::string>{"/a", "/b", "/a", "/c", "/b/"}));
  ASSERT_TRUE(remove_source_folder("/a"));
  EXPECT_EQ(load_sources(), (std::vector<std::string>{"/b", "/c", "/b/"}));
  // Removing a folder that is not listed succeeds and changes nothing.
  ASSERT_TRUE(remove_source_folder("/zzz"));
  EXPECT_EQ(load_sources(), (std::vector<std::string>{"/b", "/c", "/b/"}));
}

TEST_F(SourcesTest, ExclusionsAddAndDropUnderAFolder) {
  // The repeated a.mp4 is stored once, and this file is written compactly, without the indentation
  // of the sources list.
  ASSERT_TRUE(add_excluded({"/Users/me/Movies/a.mp4", "/Users/me/Movies/x/b.jpg", "/Users/me/Movies2/c.mp4",
                            "/Users/me/Movies/a.mp4"}));
  EXPECT_EQ(test::read_text(excluded_file()),
            R"(["/Users/me/Movies/a.mp4","/Users/me/Movies/x/b.jpg","/Users/me/Movies2/c.mp4"])");
  // The folder must match up to a path separator: Movies/a.mp4 and Movies/x/b.jpg go, but
  // Movies2/c.mp4 stays although it begins with the same letters.
  ASSERT_TRUE(drop_excluded_under("/Users/me/Movies"));
  EXPECT_EQ(load_excluded(), (std::set<std::string>{"/Users/me/Movies2/c.mp4"}));

  // With nothing to add or drop the file is left exactly as it is.
  test::write_text(excluded_file(), R"([ "/k/1.mp4", "/k/1.mp4" ])");
  ASSERT_TRUE(drop_excluded_under("/Users/me/Movies"));
  ASSERT_TRUE(add_excluded({"/k/1.mp4"}));
  EXPECT_EQ(test::read_text(excluded_file()), R"([ "/k/1.mp4", "/k/1.mp4" ])");
  EXPECT_EQ(load_excluded(), (std::set<std::string>{"/k/1.mp4"}));
}

TEST_F(SourcesTest, FailedExclusionWriteIsAnsweredAndLogged) {
  fs::create_directories(excluded_file());  // a folder where the file should be
  ::testing::internal::CaptureStdout();
  auto r = add_excluded({"/a.mp4"});
  std::string log = ::testing::internal::GetCapturedStdout();
  // The folder is reported and left alone; the write's failure reaches the caller.
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fs::is_directory(excluded_file()));
  EXPECT_NE(log.find(excluded_file().filename().string()), std::string::npos) << log;
}

TEST_F(SourcesTest, ModificationTime) {
  auto dir = test::make_temp_dir("mtime");
  auto f = dir / "a.mp4";
  test::write_text(f, "x");
  struct Case {
    time_t sec;
    long nsec;
    double expected;
  };
  // 250000000 nanoseconds are a quarter of a second, hence the .25. A time before 1970 is answered
  // as 0, the same as a missing file.
  std::vector<Case> cases = {{1700000000, 250000000, 1700000000.25}, {0, 0, 0}, {-100, 0, 0}};
  for (const auto& c : cases) {
    // utimensat takes the access time first and the modification time second; both are set alike.
    timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    EXPECT_DOUBLE_EQ(file_mtime_secs(f), c.expected) << c.sec;
  }
  EXPECT_EQ(file_mtime_secs(dir / "missing.mp4"), 0);
  // A link is followed to its target.
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  // The target gets an old time before the link is made, so the link's own, newer time would give
  // a different answer.
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  fs::create_symlink(f, dir / "link.mp4");
  EXPECT_DOUBLE_EQ(file_mtime_secs(dir / "link.mp4"), 1600000000.0);
}

}  // namespace
}  // namespace tovimar
