/*
 * Tests access to the library store: turning a folder into a path prefix, caching the connection,
 * opening the library table and reading it. The asynchronous functions run on the app's executor
 * through run_on, which makes each step finish before the next. The tests tell two kinds of
 * absence apart: a failure is an error result, while a table that does not exist yet is a
 * successful, empty one. Cached connections and table handles refer to a folder on disk, so they
 * are released before it is deleted.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.hpp"
#include "library/store_access.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// Starts the task on the app's executor and blocks on its future; an exception from the task is
// rethrown here. Call it only from outside the executor's threads, since a blocked one may be the
// thread the task needs.
template <class T>
T run_on(App& app, asio::awaitable<T> task) {
  return asio::co_spawn(app.executor(), std::move(task), asio::use_future).get();
}

TEST(StoreAccess, FolderPrefix) {
  // The input is trimmed first, and nothing left means no prefix. A separator is then added unless
  // one is there, so "  /a/b" with a trailing wide space becomes "/a/b/". A Windows path gets a
  // backslash.
  const std::pair<std::optional<std::string>, std::optional<std::string>> prefixes[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"\u3000\u00a0", std::nullopt},  // Unicode white space only
      {"/Users/me/Movies", "/Users/me/Movies/"},
      {"/Users/me/", "/Users/me/"},
      {"C:\\Media", "C:\\Media\\"},
      {"  /a/b\u2003", "/a/b/"},
      {"/视频", "/视频/"},
  };
  for (const auto& [in, want] : prefixes) EXPECT_EQ(folder_prefix(in), want) << in.value_or("<none>");
}

TEST(StoreAccess, ConnectionIsCachedDroppedAndReopened) {
  HeadlessShell shell;
  App app(shell);
  auto first = run_on(app, app.state().store.connect());
  ASSERT_TRUE(first) << first.error();
  const fs::path folder = *store_folder();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(first->location, folder.string());
  // Two layers: the outer result tells whether opening failed, the inner optional whether the
  // table exists.
  auto none = run_on(app, open_library_table(*first));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value()) << "a fresh store has no library table";

  // The second call answers the cached connection: the same opened store.
  auto second = run_on(app, app.state().store.connect());
  // Compares the store pointers, so a second store opened on the same folder would fail.
  EXPECT_EQ(second->store, first->store);

  // Creating the library makes it visible to every copy of the connection.
  Schema schema{{text_field("path"), vector_field("vector", 2)}};
  // Created through the first connection and then opened through the second.
  ASSERT_TRUE(first->store->create_table("library", schema));
  auto table = run_on(app, open_library_table(*second));
  ASSERT_TRUE(table && table->has_value());

  // Like clear_cache: drop the connection and delete the folder; the next call starts afresh.
  app.state().store.drop();
  first = fail("released");
  second = fail("released");
  table = fail("released");
  fs::remove_all(folder);
  auto third = run_on(app, app.state().store.connect());
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(fs::is_directory(folder));
  // The reopened store is empty: the table went with the folder.
  EXPECT_FALSE(run_on(app, open_library_table(*third))->has_value());
}

TEST(StoreAccess, UnusableDataFolderIsAnErrorAndLeavesTheCacheEmpty) {
  // A file where the data folder's parent should be: the folder cannot be made.
  // The environment is changed only while no runtime thread of ours exists.
  const auto blocker = test::make_temp_dir("blocked") / "file";
  test::write_text(blocker, "x");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (blocker / "share").c_str(), 1);
  {
    HeadlessShell shell;
    App app(shell);
    auto conn = run_on(app, app.state().store.connect());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), std::make_error_code(std::errc::not_a_directory).message());
    // A failed attempt must not be cached, so that a later call can try again.
    EXPECT_FALSE(app.state().store.connected());
  }
  ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(StoreAccess, ReadsWholeTablesAndCountsDistinctFiles) {
  HeadlessShell shell;
  App app(shell);
  auto conn = *run_on(app, app.state().store.connect());
  Schema schema{{text_field("path"), f64_field("t"), vector_field("vector", 2)}};
  auto table = *conn.store->create_table("library", schema);
  // A table without rows reads as a successful, empty list of batches.
  EXPECT_TRUE(run_on(app, read_table_batches(table, {"path"}))->empty());
  EXPECT_EQ(*table.count_distinct("path"), 0u);

  // 16 frames of one clip and one photo: two files.
  TextColumn path;
  F64Column t;
  // The width is 2 and the values lie flat, row after row, so 17 rows make 34 floats.
  VectorColumn vec{2, {}, {}};
  for (int i = 0; i < 17; ++i) {
    path.values.push_back(i < 16 ? "/m/clip.mp4" : "/m/photo.jpg");
    t.values.push_back(i);
    vec.values.insert(vec.values.end(), {float(i), 0});
  }
  ASSERT_TRUE(table.append(*make_batch(schema, {path, t, vec})));
  EXPECT_EQ(*table.count_distinct("path"), 2u);
  // The columns are asked for in the reverse of their schema order, and the batch must follow the
  // request.
  auto batches = run_on(app, read_table_batches(table, {"t", "path"}));
  ASSERT_TRUE(batches) << batches.error();
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].names, (std::vector<std::string>{"t", "path"}));
  // The last row is the photo, with t = 16, which shows that all 17 rows arrived in the one batch.
  EXPECT_EQ(f64_column((*batches)[0], "t")->values.back(), 16.0);
  // An unknown column is an error, not an empty batch.
  EXPECT_FALSE(run_on(app, read_table_batches(table, {"nope"})));

  EXPECT_TRUE(run_on(app, create_vector_index(table)));
  EXPECT_TRUE(table.has_vector_index());
}

}  // namespace
}  // namespace tovimar
