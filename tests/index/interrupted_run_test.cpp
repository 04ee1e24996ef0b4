#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/services.hpp"
#include "index/indexing.hpp"
#include "support/index_fixture.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::run_on;

// Rows of the library table as another process sees them (0 before it exists).
std::size_t stored_rows() {
  const fs::path file = *data_dir() / "store" / "library.sqlite3";
  if (!fs::exists(file)) return 0;
  sqlite3* db = nullptr;
  std::size_t rows = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 200);
    sqlite3_stmt* s = nullptr;
    std::int64_t uid = -1;
    if (sqlite3_prepare_v2(db, "SELECT uid FROM store_tables WHERE name = 'library'", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      uid = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    s = nullptr;
    const std::string count = fmt::format("SELECT count(*) FROM t{}", uid);
    if (uid >= 0 && sqlite3_prepare_v2(db, count.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      rows = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

// A process killed with SIGKILL in the middle of a run: the table holds whole
// files only, and the next run completes the rest without duplicates.
TEST(IndexingRun, KilledMidRunLeavesWholeFilesAndTheNextRunFinishes) {
  test::install_dual_encoder();
  const fs::path root = test::make_temp_dir("killed");
  const fs::path first = test::make_colour_clip(root / "c0.mp4", {{"red", 32}});  // 16 frames each
  constexpr int files = 5;
  for (int i = 1; i < files; ++i) fs::copy_file(first, root / fmt::format("c{}.mp4", i));

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    HeadlessShell shell;
    App app(shell);
    auto r = run_on(app, index_folder(index_services(app), root.string()));
    ::_exit(r ? 0 : 1);
  }
  // Rows go out once 64 are pending after a file: the kill comes once the first
  // append is in the store, while a later file is being worked on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (stored_rows() < 64 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it could be interrupted";

  HeadlessShell shell;
  App app(shell);
  auto count_per_path = [&] {
    std::map<std::string, std::set<double>> times;
    std::size_t rows = 0;
    for (const auto& r : test::library_rows(app)) {
      ++rows;
      EXPECT_TRUE(times[r.path].insert(r.t).second) << "duplicate row " << r.path << " at " << r.t;
      EXPECT_TRUE(thumbnail_present(r.thumb)) << r.thumb;
    }
    for (const auto& [path, ts] : times) EXPECT_EQ(ts.size(), 16u) << "partial file " << path;
    return rows;
  };
  const std::size_t before = count_per_path();
  EXPECT_GE(before, 64u);
  EXPECT_LT(before, 16u * files);

  auto r = run_on(app, index_folder(index_services(app), root.string()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->videos, std::uint64_t(files));
  EXPECT_EQ(r->frames, 16u * files);
  EXPECT_EQ(count_per_path(), 16u * files);
}

}  // namespace
}  // namespace tovimar
