/*
 * Checks how the app measures and clears the data it can build again. Tests plant files of exact
 * sizes in the cache and data folders, ask for figures or a clear through the command dispatcher,
 * and compare both the answer and what is left on disk. Clearing has to respect shared state as
 * well: the open store connection is dropped, symlink targets outside survive, and a clear holds
 * back while the index lock is taken.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "app/cache.hpp"
#include "library/store_access.hpp"
#include "app/dispatcher.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

// The file is made empty and then grown to n bytes, so megabyte sizes need no buffer. The parent
// folders come first because an ofstream does not create them.
void write_bytes(const fs::path& p, std::uintmax_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, n);
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }
  fs::path cache() { return *cache_dir(); }
  fs::path data() { return *data_dir(); }
  json info() { return *call_command(app, "cache_info", json::object()); }
  // The shell is declared before the app, which refers to it, so it is built first and destroyed
  // last.
  HeadlessShell shell;
  App app{shell, 2};
};

json figures(double thumbs, double frames, double index, double total) {
  return {{"thumbs_mb", thumbs}, {"frames_mb", frames}, {"index_mb", index}, {"total_mb", total}};
}

TEST(CacheRounding, TenthsOfAMebibyteHalvesUp) {
  struct Case {
    std::uint64_t bytes;
    double mb;
  };
  // One tenth of a MiB is 104857.6 bytes, so 52428 falls just short of half a tenth and gives 0.
  // 262144 bytes are exactly 0.25 MiB and give 0.3, which tells halves-up from rounding to even.
  for (auto c : std::vector<Case>{{0, 0}, {52428, 0}, {104858, 0.1}, {262144, 0.3}, {1572864, 1.5},
                                  {12939428, 12.3}})
    EXPECT_EQ(mebibytes(c.bytes), c.mb) << c.bytes;
}

TEST_F(CacheTest, FiguresCountRegularFilesOnly) {
  EXPECT_EQ(info(), figures(0, 0, 0, 0));

  // Each 50000-byte file is about 0.048 MiB and shows as 0, but together they are 0.095 and show
  // as 0.1. The total is therefore rounded from the byte sum, not added up from the rounded
  // figures.
  write_bytes(cache() / "thumbs" / "a.jpg", 50000);
  write_bytes(cache() / "frames" / "deep" / "er" / "b.jpg", 50000);
  // A link inside the tree adds nothing, even to a large file.
  auto big = test::make_temp_dir("outside") / "big.bin";
  write_bytes(big, 5 << 20);
  fs::create_symlink(big, cache() / "frames" / "link.bin");
  fs::create_directory_symlink(big.parent_path(), cache() / "frames" / "dirlink");
  EXPECT_EQ(info(), figures(0, 0, 0, 0.1));

  // The index figure joins the store folder and the indexes: 1 + 0.5 = 1.5. With the 0.095 MiB
  // from above the total is 1.595, shown as 1.6.
  write_bytes(*store_folder() / "library.db", 1 << 20);
  write_bytes(data() / "indexes" / "x.idx", 1 << 19);
  write_bytes(data() / "models" / "m" / "w.onnx", 1 << 20);  // not derived data
  EXPECT_EQ(info(), figures(0, 0, 1.5, 1.6));

  // A folder given as a link is followed.
  fs::remove_all(cache() / "thumbs");
  // Now thumbs resolves to the folder holding the 5 MiB file. The total is 5 + 0.048 + 1.5 =
  // 6.548, shown as 6.5.
  fs::create_directory_symlink(big.parent_path(), cache() / "thumbs");
  EXPECT_EQ(info(), figures(5, 0, 1.5, 6.5));
  EXPECT_EQ(dir_size(big), std::uint64_t{5 << 20});
}

TEST_F(CacheTest, ClearDropsTheLiveStoreConnection) {
  // The connection is opened first so that the clear has a live one to drop before the store
  // folder goes.
  ASSERT_TRUE(app.state().store.connect_blocking().has_value());
  ASSERT_TRUE(call_command(app, "clear_cache", json::object()).has_value());
  EXPECT_FALSE(app.state().store.connected());
  EXPECT_FALSE(fs::exists(*store_folder()));
  // The next use opens a fresh store.
  EXPECT_TRUE(app.state().store.connect_blocking().has_value());
}

TEST_F(CacheTest, ClearDeletesDerivedDataOnly) {
  write_bytes(cache() / "thumbs" / "a.jpg", 6 << 20);
  write_bytes(cache() / "frames" / "b.jpg", 4 << 20);
  write_bytes(*store_folder() / "library.db", 2 << 20);
  write_bytes(data() / "indexes" / "x.idx", 356516);  // 12.34 MiB in all
  auto outside = test::make_temp_dir("kept") / "target.jpg";
  write_bytes(outside, 10);
  // Clearing may remove these links but must not follow them: target.jpg has to exist afterwards.
  fs::create_symlink(outside, cache() / "frames" / "link.jpg");
  fs::create_directory_symlink(outside.parent_path(), cache() / "thumbs" / "dirlink");
  const std::vector<std::string> kept = {"settings.json", "item_meta.json", "people.json", "places.json",
                                         "projects/p.json", "models/m/w.onnx"};
  for (const auto& k : kept) test::write_text(data() / k, "{}");
  test::write_text(data() / "session.json", R"({"sources":[],"items":[]})");
  test::write_text(data() / "sources.json", "[]");

  // The answer is the amount freed, in the same rounded MiB as the figures.
  EXPECT_EQ(*call_command(app, "clear_cache", json::object()), json(12.3));
  EXPECT_TRUE(fs::is_directory(cache() / "thumbs") && fs::is_empty(cache() / "thumbs"));
  EXPECT_TRUE(fs::is_directory(cache() / "frames") && fs::is_empty(cache() / "frames"));
  for (const char* gone : {"indexes", "session.json", "sources.json"}) EXPECT_FALSE(fs::exists(data() / gone)) << gone;
  EXPECT_FALSE(fs::exists(*store_folder()));
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(data() / k)) << k;
  EXPECT_TRUE(fs::exists(outside));
  // With their files gone, both commands answer their empty values instead of an error.
  EXPECT_EQ(*call_command(app, "load_session", json::object()), json(nullptr));
  EXPECT_EQ(*call_command(app, "list_sources", json::object()), json::array());
  EXPECT_EQ(info(), figures(0, 0, 0, 0));
  EXPECT_EQ(*call_command(app, "clear_cache", json::object()), json(0.0));
}

TEST_F(CacheTest, ClearWaitsForAnIndexingRun) {
  write_bytes(cache() / "frames" / "b.jpg", 1 << 20);
  auto run = app.state().index_lock.lock_blocking();  // an indexing run in progress
  std::promise<Result<json>> answered;
  // Dispatched with a callback because call_command would block this thread, which still has to
  // release the lock.
  ASSERT_TRUE(dispatch_command(app, "clear_cache", json::object(),
                               [&](Result<json> r) { answered.set_value(std::move(r)); }));
  auto answer = answered.get_future();
  // No answer within 300 ms, with the frame still on disk, shows that the clear waits before
  // deleting anything.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(cache() / "frames" / "b.jpg"));
  run.release();
  EXPECT_EQ(*answer.get(), json(1.0));
  EXPECT_FALSE(fs::exists(cache() / "frames" / "b.jpg"));
}

}  // namespace
}  // namespace tovimar
