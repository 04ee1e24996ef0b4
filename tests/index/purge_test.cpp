/*
 * Checks what goes and what stays when a source folder is removed: table rows, the source list,
 * pending marks, exclusions, probe entries and cached images. The tables are filled by hand with
 * made-up paths, so neither media nor a model is needed. The first test removes a folder that has
 * another source inside it; the second does so with no library table.
 */
#include <gtest/gtest.h>

#include "app/services.hpp"
#include "app/dispatcher.hpp"
#include "library/library_table.hpp"
#include "library/pending_imports.hpp"
#include "index/purge.hpp"
#include "library/sources.hpp"
#include "library/store_access.hpp"
#include "support/index_fixture.hpp"
#include "media/probe_cache.hpp"
#include "library/path_hash.hpp"
#include "platform/base_dirs.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using test::run_on;

// (path, source_root) pairs of a table, in order.
std::vector<std::pair<std::string, std::string>> table_rows(App& app, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  // Here and below, value() throws on an error, which fails the test without further checks.
  auto conn = app.state().store.connect_blocking().value();
  auto table = open_table_if_exists(conn, name).value();
  // A table that does not exist reads as no rows, just like an empty one.
  if (!table) return out;
  const auto batches = table->read_all({"path", "source_root"}).value();
  for (const auto& b : batches)
    for (std::size_t i = 0; i < b.num_rows(); ++i)
      out.emplace_back(string_column(b, "path")->values[i], string_column(b, "source_root")->values[i]);
  return out;
}

// Creates the tables and gives them the same rows; with_library leaves out the library table
// alone. A failed ASSERT_TRUE in here ends this function but not the test that called it.
void fill(App& app, const std::vector<std::pair<std::string, std::string>>& rows, bool with_library) {
  auto conn = app.state().store.connect_blocking().value();
  if (with_library) {
    auto library = conn.store->create_table("library", library_schema(3)).value();
    std::vector<LibraryRow> lib;
    // The rows differ only in path and source_root. They all share one video_id, so the video
    // counts expected below cannot come from distinct ids.
    for (const auto& [path, root] : rows) lib.push_back({"k", path, "n", "clip", 0, 1.0, "t", root, 0, {1, 0, 0}});
    ASSERT_TRUE(library.append(build_library_batch(library.schema().value(), lib, 3).value()));
  }
  for (const char* name : {"speech", "faces"}) {
    // The purge gets by with these two columns in the speech and faces tables.
    const Schema schema{{text_field("path"), text_field("source_root")}};
    auto table = conn.store->create_table(name, schema).value();
    TextColumn paths, roots;
    for (const auto& [path, root] : rows) {
      paths.values.push_back(path);
      roots.values.push_back(root);
    }
    ASSERT_TRUE(table.append(make_batch(schema, {paths, roots}).value()));
  }
}

TEST(SourcePurge, RemovesExactlyTheFolderAndKeepsFilesOfOverlappingSources) {
  HeadlessShell shell;
  App app(shell);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/m/a/1.mp4", "/m/a"},
      {"/m/a/b/2.mp4", "/m/a"},  // indexed under /m/a, also inside the source /m/a/b
      {"/m/Bob's clips/3.mp4", "/m/Bob's clips"},
      {"/m/x/4.mp4", "/m/x"},
  };
  fill(app, rows, true);
  // /m/a/b is a source in its own right, but its file 2.mp4 is stored under /m/a. Deleting by
  // source_root alone would lose a file that a remaining source still covers.
  ASSERT_TRUE(write_sources({"/m/a", "/m/a/b", "/m/Bob's clips", "/m/x"}));
  set_pending_import("/m/a", PendingStage::index);
  ASSERT_TRUE(add_excluded({"/m/a/skip.mp4", "/m/x/skip.mp4"}));
  // scanned.jpg has a probe entry but no row, like a file that was scanned and not indexed. Its
  // images must go too, so looking at the table rows is not enough to find them.
  app.state().probes.merge({{"/m/a/1.mp4", ProbeEntry{1, 2, 3, 4, 5.0}},
                       {"/m/a/scanned.jpg", ProbeEntry{1, 2, 3, 4, 5.0}},
                       {"/m/x/4.mp4", ProbeEntry{1, 2, 3, 4, 5.0}}});
  // The cache's thumbnails and frame images of the files, and a file the program did not make.
  const fs::path cache = *cache_dir();
  auto images_of = [&](const std::string& file) {
    // Image names come from a hash of the path, so the media files need not exist. Frames 000 and
    // 015 show that the removal does not stop at the first image.
    const std::string key = path_hash(file);
    return std::vector<fs::path>{cache / "thumbs" / (key + ".jpg"), cache / "frames" / (key + "_000.jpg"),
                                 cache / "frames" / (key + "_015.jpg")};
  };
  for (const char* file : {"/m/a/1.mp4", "/m/a/scanned.jpg", "/m/a/b/2.mp4", "/m/x/4.mp4"})
    for (const auto& p : images_of(file)) test::write_text(p, "jpeg");
  test::write_text(cache / "frames" / "notes.txt", "mine");

  // A trailing separator names another folder: nothing of /m/a goes.
  auto trailing = run_on(app, purge_source(index_services(app), "/m/a/"));
  ASSERT_TRUE(trailing) << trailing.error();
  EXPECT_EQ(trailing->frames, 4u);
  EXPECT_EQ(table_rows(app, "library"), rows);

  auto answer = call_command(app, "remove_source", {{"root", "/m/a"}});
  ASSERT_TRUE(answer) << answer.error();
  // The answer counts what is left, not what was removed: four rows less 1.mp4 make three, each
  // from a different file.
  EXPECT_EQ(*answer, (json{{"videos", 3}, {"frames", 3}}));
  // The row of 2.mp4 is kept and now names /m/a/b as its source. Order and content must match in
  // all three tables.
  const std::vector<std::pair<std::string, std::string>> left = {
      {"/m/a/b/2.mp4", "/m/a/b"}, {"/m/Bob's clips/3.mp4", "/m/Bob's clips"}, {"/m/x/4.mp4", "/m/x"}};
  for (const char* table : {"library", "speech", "faces"}) EXPECT_EQ(table_rows(app, table), left) << table;
  // Sources are removed by exact match: /m/a/b stays although it starts with /m/a.
  EXPECT_EQ(load_sources(), (std::vector<std::string>{"/m/a/b", "/m/Bob's clips", "/m/x"}));
  EXPECT_TRUE(read_pending_imports().empty());
  EXPECT_EQ(load_excluded(), std::set<std::string>{"/m/x/skip.mp4"});
  EXPECT_FALSE(app.state().probes.find("/m/a/1.mp4"));
  EXPECT_TRUE(app.state().probes.find("/m/x/4.mp4"));
  // The removed files' images go; those of files still in the library, and other files, stay.
  for (const char* file : {"/m/a/1.mp4", "/m/a/scanned.jpg"})
    for (const auto& p : images_of(file)) EXPECT_FALSE(fs::exists(p)) << p;
  // 2.mp4 is the telling case, as its path lies under the removed folder.
  for (const char* file : {"/m/a/b/2.mp4", "/m/x/4.mp4"})
    for (const auto& p : images_of(file)) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(cache / "frames" / "notes.txt"));

  // A quote in the folder is only a character of its name.
  auto bob = run_on(app, purge_source(index_services(app), "/m/Bob's clips"));
  ASSERT_TRUE(bob) << bob.error();
  // Three files were left before this purge. A row filter broken by the quote would give an error
  // or still answer 3.
  EXPECT_EQ(bob->videos, 2u);
  EXPECT_EQ(table_rows(app, "library"),
            (std::vector<std::pair<std::string, std::string>>{{"/m/a/b/2.mp4", "/m/a/b"}, {"/m/x/4.mp4", "/m/x"}}));
}

TEST(SourcePurge, WithoutALibraryOnlyTheFolderStateGoes) {
  HeadlessShell shell;
  App app(shell);
  fill(app, {{"/m/a/1.mp4", "/m/a"}}, false);
  ASSERT_TRUE(write_sources({"/m/a"}));
  auto r = run_on(app, purge_source(index_services(app), "/m/a"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->videos, 0u);
  EXPECT_EQ(r->frames, 0u);
  // Without a library table the purge leaves the other tables alone, so this row stays although
  // its folder is no longer a source.
  EXPECT_EQ(table_rows(app, "speech").size(), 1u);
  EXPECT_TRUE(load_sources().empty());
}

}  // namespace
}  // namespace tovimar
