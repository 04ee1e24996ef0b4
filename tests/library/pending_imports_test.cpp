/*
 * Tests the file that records which folders still have an import to finish, and at which stage.
 * Marks are set and cleared with plain functions, and the pending_imports command reads the same
 * file back as a list. The tests check that unchanged marks cause no write, that an unreadable
 * file is moved aside, and that a mark is on disk as soon as the call returns.
 */
#include "library/pending_imports.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/dispatcher.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(PendingImports, MarksAreWrittenSortedAndOnlyWhenChanged) {
  test::clear_app_dirs();
  // Marked in reverse order, so the sorted text below can't come from the order of the calls.
  set_pending_import("/b", PendingStage::index);
  set_pending_import("/a", PendingStage::scan);
  auto path = *pending_imports_path();
  EXPECT_EQ(test::read_text(path), "{\n  \"/a\": \"scan\",\n  \"/b\": \"index\"\n}");

  // The same stage again leaves the file alone (it is replaced, not rewritten, on change).
  auto inode = inode_of(path);
  set_pending_import("/a", PendingStage::scan);
  // Clearing a folder that has no mark must not write the file either.
  clear_pending_import("/never-marked");
  EXPECT_EQ(inode_of(path), inode);

  HeadlessShell shell;
  App app(shell);
  EXPECT_EQ(*call_command(app, "pending_imports", json::object()),
            json::parse(R"([{"root":"/a","stage":"scan"},{"root":"/b","stage":"index"}])"));

  set_pending_import("/a", PendingStage::index);
  EXPECT_EQ(read_pending_imports().at("/a"), PendingStage::index);
  clear_pending_import("/a");
  clear_pending_import("/b");
  // Clearing the last mark leaves an empty object in place and doesn't delete the file.
  EXPECT_EQ(test::read_text(path), "{}");
  EXPECT_EQ(*call_command(app, "pending_imports", json::object()), json::array());
}

TEST(PendingImports, UnreadableFileCountsAsEmptyAndIsKeptAside) {
  test::clear_app_dirs();
  auto path = *pending_imports_path();
  HeadlessShell shell;
  App app(shell);
  EXPECT_EQ(*call_command(app, "pending_imports", json::object()), json::array());  // no file

  // The three texts are an unknown stage, a list instead of an object, and JSON that is cut short.
  for (const char* bad : {R"({"/a":"done"})", R"(["/a"])", "{\"/a\":"}) {
    SCOPED_TRACE(bad);
    // Also removes the copy set aside in the round before, so the count below is 1 in each round.
    test::clear_app_dirs();
    test::write_text(path, bad);
    EXPECT_TRUE(read_pending_imports().empty());
    EXPECT_EQ(*call_command(app, "pending_imports", json::object()), json::array());
    // The next mark starts a fresh file; what was there is moved aside, not lost.
    set_pending_import("/c", PendingStage::scan);
    EXPECT_EQ(read_pending_imports().size(), 1u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with("pending_imports.json.corrupt-")) ++aside;
    EXPECT_EQ(aside, 1);
  }
}

TEST(PendingImports, MarkSurvivesAProcessThatDiesAtOnce) {
  test::clear_app_dirs();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGKILL gives the child no chance to flush buffers or run destructors, so the mark survives
    // only if it was handed to the system before this call returned.
    set_pending_import("/Users/me/Movies", PendingStage::index);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Confirms that the child died from a signal and didn't exit by itself.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto marks = read_pending_imports();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks.at("/Users/me/Movies"), PendingStage::index);
}

}  // namespace
}  // namespace tovimar
