#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/services.hpp"
#include "index/indexing.hpp"
#include "index_fixture.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::run_on;

std::size_t frame_images() {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(*cache_dir() / "frames", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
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
  // Rows go out once 64 are pending after a file; frame images beyond 64 mean the
  // first append is done and a later file is being worked on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (frame_images() < 66 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
