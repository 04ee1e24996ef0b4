/*
 * Runs folder indexing end to end in an App with a headless shell and checks the stored rows, the
 * progress events, the source list and the pending marks after each run. The test media are
 * single-colour clips and stills, and the installed encoder puts red, green and blue on vector
 * axes 0, 1 and 2, so a stored vector shows which picture it was made from. State builds up from
 * run to run within a test, so the order of the steps matters. The last test needs no app: it
 * checks the library's columns and the builder that turns rows into a batch.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/services.hpp"
#include "app/dispatcher.hpp"
#include "embedder/embedder.hpp"
#include "index/indexing.hpp"
#include "library/library_table.hpp"
#include "library/model.hpp"
#include "library/path_hash.hpp"
#include "library/pending_imports.hpp"
#include "library/sources.hpp"
#include "library/store_access.hpp"
#include "support/index_fixture.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "library/settings.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::run_on;

// Moves the file's modification time relative to its present value. The cast is needed because a
// time point with a floating-point duration does not convert to the file clock's own type.
void shift_mtime(const fs::path& p, double seconds) {
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::duration_cast<fs::file_time_type::duration>(
                                                      std::chrono::duration<double>(seconds)));
}

// Groups the rows by file and keeps the order library_rows gives them within a file. The checks
// below take row i to be frame i, so they rely on that order being by time.
std::map<std::string, std::vector<test::StoredFrame>> rows_by_path(App& app) {
  std::map<std::string, std::vector<test::StoredFrame>> out;
  for (auto& r : test::library_rows(app)) out[r.path].push_back(r);
  return out;
}

// One library goes through six runs: first fill, nothing changed, one clip replaced, one file
// deleted, nothing changed again, and rows deleted from outside. Each step starts from what the
// last one left, so none can be moved or dropped alone.
TEST(IndexingRun, FillsTheLibraryThenEmbedsOnlyWhatChanged) {
  test::install_dual_encoder();
  const fs::path root = test::make_temp_dir("lib");
  const fs::path red = test::make_colour_clip(root / "red.mp4", {{"red", 4}});
  const fs::path green = test::make_colour_clip(root / "sub" / "green.mp4", {{"green", 4}});
  const fs::path blue = test::make_colour_still(root / "blue.png", "blue");
  // Lies among the media to show that other files are not counted: the run answers 3 videos, not
  // 4.
  test::write_text(root / "notes.txt", "not media");
  HeadlessShell shell;
  App app(shell);

  auto first = call_command(app, "index_source", {{"root", root.string()}});
  ASSERT_TRUE(first) << first.error();
  // Each 4 s clip gives two frames and the still gives one: 2 + 2 + 1 = 5. The still counts as a
  // video here too.
  EXPECT_EQ(*first, (json{{"videos", 3}, {"frames", 5}}));

  auto by_path = rows_by_path(app);
  ASSERT_EQ(by_path.size(), 3u);
  // For each file, the vector axis of its colour and the times of its frames in seconds. The clip
  // times 1 and 3 are the middles of its two 2 s halves; a still has a single frame at 0.
  const std::map<fs::path, std::pair<int, std::vector<double>>> expected = {
      {red, {0, {1, 3}}}, {green, {1, {1, 3}}}, {blue, {2, {0}}}};
  for (const auto& [path, want] : expected) {
    // For a file without rows, operator[] makes an empty list, so the size check below reports it.
    const auto& rows = by_path[path.string()];
    ASSERT_EQ(rows.size(), want.second.size()) << path;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      SCOPED_TRACE(path.string());
      EXPECT_EQ(r.video_id, path_hash(path.string()));
      EXPECT_EQ(r.name, path.filename().string());
      EXPECT_EQ(r.kind, path.extension() == ".png" ? "image" : "clip");
      EXPECT_NEAR(r.t, want.second[i], 1e-9);
      EXPECT_EQ(r.dur.has_value(), r.kind == "clip");
      if (r.dur) {
        EXPECT_NEAR(*r.dur, 4.0, 0.2);
      }
      // The image name joins the file's id and the frame's index within the file, padded to three
      // digits: a clip's second frame ends in _001.jpg.
      EXPECT_EQ(r.thumb, (*cache_dir() / "frames" / fmt::format("{}_{:03}.jpg", r.video_id, i)).string());
      EXPECT_TRUE(thumbnail_present(r.thumb));
      EXPECT_EQ(r.source_root, root.string());
      EXPECT_DOUBLE_EQ(r.mtime, file_mtime_secs(path));
      EXPECT_EQ(test::colour_axis(r.vector), want.first);
    }
  }
  auto events = test::progress_events(shell);
  // An assertion that stops the test, because front() and back() must not be called on an empty
  // list.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), (json{{"done", 0}, {"total", 0}, {"file", ""}}));
  EXPECT_EQ(events.back(), (json{{"done", 5}, {"total", 5}, {"file", "完成"}, {"last", true}}));
  // The total is 0 in the opening event and 5 once the frames to embed are known, still with none
  // done.
  EXPECT_NE(std::find(events.begin(), events.end(), json{{"done", 0}, {"total", 5}, {"file", ""}}), events.end());
  // With five frames in all, 4 is the one count that can show the every-fourth rule. Requiring a
  // file name sets this event apart from the opening ones, whose name is empty.
  const auto fourth_frame = std::find_if(events.begin(), events.end(), [](const json& e) {
    return e["done"] == 4 && e["total"] == 5 && !e["file"].get<std::string>().empty();
  });
  EXPECT_NE(fourth_frame, events.end()) << "every fourth frame is reported with the file being worked on";
  // The test never registered the folder: the run itself adds it to the sources, and it leaves no
  // pending mark when it succeeds.
  EXPECT_EQ(load_sources(), std::vector<std::string>{root.string()});
  EXPECT_TRUE(read_pending_imports().empty());

  // Unchanged: nothing planned, nothing embedded; a move of 0.3 s is no change.
  shift_mtime(green, 0.3);
  auto second = run_on(app, index_folder(index_services(app), root.string()));
  ASSERT_TRUE(second) << second.error();
  // The answer counts what the table holds, so it is still 5 although this run embeds nothing. The
  // closing event counts the run's own work, hence 0 of 0.
  EXPECT_EQ(second->frames, 5u);
  EXPECT_EQ(test::progress_events(shell).back(), (json{{"done", 0}, {"total", 0}, {"file", "完成"}, {"last", true}}));

  // red.mp4 now holds a blue clip and a newer time: exactly that file is embedded
  // again, from fresh frames, not from the red images of the earlier run.
  const auto green_before = rows_by_path(app)[green.string()];
  // Read before the file is removed, so that the new clip can be dated 10 s later. Otherwise its
  // time might fall so close to the indexed one that it passes for unchanged.
  const auto old_red_time = fs::last_write_time(red);
  fs::remove(red);
  test::make_colour_clip(red, {{"blue", 4}});
  fs::last_write_time(red, old_red_time + std::chrono::seconds(10));
  auto third = run_on(app, index_folder(index_services(app), root.string()));
  ASSERT_TRUE(third) << third.error();
  // Just the two frames of red.mp4 are planned, not all five.
  EXPECT_EQ(test::progress_events(shell).back(), (json{{"done", 2}, {"total", 2}, {"file", "完成"}, {"last", true}}));
  by_path = rows_by_path(app);
  ASSERT_EQ(by_path[red.string()].size(), 2u);
  for (const auto& r : by_path[red.string()]) {
    // Axis 2 is blue. The path is the same, so the frame images have the same names as in the
    // first run; using the old ones again would give axis 0, red.
    EXPECT_EQ(test::colour_axis(r.vector), 2) << "embedded from a stale frame image";
    EXPECT_DOUBLE_EQ(r.mtime, file_mtime_secs(red));
  }
  ASSERT_EQ(by_path[green.string()].size(), 2u);
  // Exact equality is right here, since rows that are kept are not computed again.
  EXPECT_EQ(by_path[green.string()][0].vector, green_before[0].vector);

  // A file gone from the folder loses its rows.
  fs::remove(green);
  auto fourth = run_on(app, index_folder(index_services(app), root.string()));
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ(fourth->videos, 2u);
  EXPECT_EQ(fourth->frames, 3u);
  EXPECT_FALSE(rows_by_path(app).contains(green.string()));

  // Rows deleted by another writer after an unchanged run: the next run sees the
  // table as it is now, not as the earlier run read it.
  ASSERT_TRUE(run_on(app, index_folder(index_services(app), root.string())));
  {
    // Plays the other writer with a connection of its own. The block ends its life before the next
    // run starts.
    auto conn = app.state().store.connect_blocking();
    ASSERT_TRUE(conn) << conn.error();
    auto table = conn->store->open_table("library");
    ASSERT_TRUE(table) << table.error();
    ASSERT_TRUE(table->delete_rows(where_eq("path", blue.string())));
  }
  auto sixth = run_on(app, index_folder(index_services(app), root.string()));
  ASSERT_TRUE(sixth) << sixth.error();
  // blue.png itself has not changed, so a run that went by the rows read earlier would skip it,
  // and its row would stay missing.
  EXPECT_EQ(sixth->videos, 2u);
  EXPECT_EQ(sixth->frames, 3u);
  EXPECT_EQ(rows_by_path(app)[blue.string()].size(), 1u) << "the deleted file is embedded again";
}

// Three runs fail before any frame is embedded, and each must leave its folder marked for
// indexing. The same App then succeeds once a model is there.
TEST(IndexingRun, FailuresKeepThePendingMarkAndAnswerTheirText) {
  const fs::path file = test::make_temp_dir("f") / "a.txt";
  test::write_text(file, "x");
  const fs::path empty = test::make_temp_dir("empty");
  HeadlessShell shell;
  App app(shell);

  // No model installed yet.
  const struct {
    std::string folder;
    std::string error;
  } cases[] = {
      {file.string(), "不是有效目录: " + file.string()},
      {"/no/such/folder", "不是有效目录: /no/such/folder"},
      {empty.string(), "模型未下载：siglip-b16。请在「设置」中下载模型后再试。"},
  };
  // The first two cases answer about the folder although the model is missing as well, so the
  // folder is checked before the model. The empty folder passes that check and gets as far as the
  // model.
  for (const auto& c : cases) {
    auto r = run_on(app, index_folder(index_services(app), c.folder));
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), c.error);
    // The mark is stored under the text that was passed in, even when no such folder exists. A
    // missing mark makes at() throw, which fails the test.
    EXPECT_EQ(read_pending_imports().at(c.folder), PendingStage::index) << c.folder;
  }

  // A folder without media still answers the table's totals and ends with "完成".
  test::install_dual_encoder();
  // Uses the App that has just failed for want of a model: that failure must not be remembered
  // once the model is installed.
  auto r = run_on(app, index_folder(index_services(app), empty.string()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->videos, 0u);
  EXPECT_EQ(r->frames, 0u);
  EXPECT_EQ(test::progress_events(shell).back(), (json{{"done", 0}, {"total", 0}, {"file", "完成"}, {"last", true}}));
  EXPECT_FALSE(read_pending_imports().contains(empty.string()));
}

// The rows of one table all come from one model. Indexing b with a new model therefore drops the
// rows of a too, but a remains a source and is marked pending, so its rows can be made again.
TEST(IndexingRun, AnotherModelRebuildsTheTableAndKeepsTheOtherSources) {
  test::install_dual_encoder();
  const fs::path a = test::make_temp_dir("a");
  const fs::path b = test::make_temp_dir("b");
  test::make_colour_still(a / "red.png", "red");
  test::make_colour_still(b / "green.png", "green");
  HeadlessShell shell;
  App app(shell);
  ASSERT_TRUE(run_on(app, index_folder(index_services(app), a.string())));
  ASSERT_TRUE(run_on(app, index_folder(index_services(app), b.string())));
  ASSERT_EQ(test::library_rows(app).size(), 2u);

  // The same vector size from another model: its vectors must not mix with the old ones.
  Settings s = load_settings();
  s.model_id = "siglip-other";
  test::write_text(*settings_path(), settings_file_text(s));
  test::install_dual_encoder("siglip-other");
  // The embedder loaded for the first two runs is still held by the app. Dropping it makes the
  // next run load the model that the settings now name.
  drop_embedder(app.state().embedder);

  auto r = run_on(app, index_folder(index_services(app), b.string()));
  ASSERT_TRUE(r) << r.error();
  // Just b's still is in the new table; a total of 2 would mean that a's old row had survived.
  EXPECT_EQ(r->frames, 1u);
  auto rows = test::library_rows(app);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_root, b.string());
  EXPECT_EQ(load_sources(), (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_EQ(read_pending_imports(), (PendingImports{{a.string(), PendingStage::index}}))
      << "the folder whose rows went with the old table is left to index again";
  auto conn = app.state().store.connect_blocking();
  // The table records the model that made it, because the vector size could not show the
  // difference here.
  EXPECT_EQ(library_model_id(*conn->store).value(), "siglip-other");

  // Indexing it again clears the mark and brings its rows back.
  ASSERT_TRUE(run_on(app, index_folder(index_services(app), a.string())));
  EXPECT_EQ(test::library_rows(app).size(), 2u);
  EXPECT_TRUE(read_pending_imports().empty());
}

// Stills go to the image tower several at a time: the rows, their vectors and
// the progress events are those of one still at a time, and a file that is not
// a picture fails alone.
TEST(IndexingRun, StillsEmbeddedTogetherGiveWhatOneAtATimeGives) {
  test::install_dual_encoder();
  const fs::path root = test::make_temp_dir("stills");
  // Files p00 to p11, with p05 holding text under a picture's name. Red rises by 20 as green falls
  // by 20, and both stay within a byte: at i = 11 they are 220 and 30. Blue wraps round, as at i =
  // 3, where 270 % 256 = 14. No two stills share a colour, so vectors given to the wrong file can
  // be noticed.
  for (int i = 0; i < 12; ++i) {
    const fs::path file = root / fmt::format("p{:02}.jpg", i);
    if (i == 5)
      test::write_text(file, "not a picture");
    else
      test::make_colour_still(file, fmt::format("0x{:02x}{:02x}{:02x}", 20 * i, 250 - 20 * i, (90 * i) % 256));
  }
  test::make_colour_clip(root / "clip.mp4", {{"red", 4}});
  HeadlessShell shell;
  App app(shell);
  // Loads the embedder ahead of the runs, so that index_with can set the batch size on the
  // instance they will use.
  auto e = ensure_embedder(app.state().embedder);
  ASSERT_TRUE(e) << e.error();
  // Read before index_with overwrites it. With a batch of 1 the two runs below would be alike and
  // the comparison would show nothing.
  const unsigned batch = (*e)->image_batch;
  ASSERT_GT(batch, 1u);

  struct Indexed {
    std::vector<test::StoredFrame> rows;
    std::vector<json> events;
  };
  // Indexes the folder from scratch with the given batch size and returns the rows and the events
  // of that run. The table and the frame images are removed first; with the rows left in place,
  // the second call would find the files unchanged and embed nothing.
  auto index_with = [&](unsigned image_batch) {
    (*e)->image_batch = image_batch;
    {
      auto conn = app.state().store.connect_blocking();
      EXPECT_TRUE(conn) << conn.error();
      // The first call finds no table yet, so the drop depends on has_table.
      if (conn && conn->store->has_table("library").value_or(false)) EXPECT_TRUE(conn->store->drop_table("library"));
    }
    fs::remove_all(*cache_dir() / "frames");
    // The shell keeps the events of earlier runs; this count marks where the new ones begin.
    const std::size_t seen = test::progress_events(shell).size();
    auto r = run_on(app, index_folder(index_services(app), root.string()));
    EXPECT_TRUE(r) << r.error();
    const auto events = test::progress_events(shell);
    return Indexed{test::library_rows(app), std::vector<json>(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end())};
  };
  // The two are initialised from left to right, so the one-at-a-time run comes first and the
  // second call puts the original batch size back.
  const Indexed alone = index_with(1), together = index_with(batch);
  ASSERT_EQ(alone.rows.size(), 11u + 2u) << "11 stills and the clip's two frames";
  EXPECT_EQ(together.events, alone.events);
  ASSERT_EQ(together.rows.size(), alone.rows.size());
  // Rows are matched by position, so both runs must also give them in the same order.
  for (std::size_t i = 0; i < alone.rows.size(); ++i) {
    const auto &a = alone.rows[i], &t = together.rows[i];
    SCOPED_TRACE(a.path);
    EXPECT_NE(a.path, (root / "p05.jpg").string());
    EXPECT_EQ(t.path, a.path);
    EXPECT_EQ(t.t, a.t);
    EXPECT_EQ(t.thumb, a.thumb);
    ASSERT_EQ(t.vector.size(), a.vector.size());
    // Computing several stills together may round differently, so the components get a small
    // tolerance, while times and image paths must be equal.
    for (std::size_t d = 0; d < a.vector.size(); ++d) EXPECT_NEAR(t.vector[d], a.vector[d], 1e-5f);
  }
}

TEST(LibraryTable, BatchKeepsColumnOrderNullDurationsAndRefusesWrongVectors) {
  const Schema schema = library_schema(3);
  std::vector<std::string> names;
  for (const auto& f : schema.fields) names.push_back(f.name);
  // The column order is part of the contract: the batch built below must carry the same names in
  // the same order.
  EXPECT_EQ(names, (std::vector<std::string>{"video_id", "path", "name", "kind", "t", "dur", "thumb", "source_root",
                                             "mtime", "vector"}));
  std::vector<LibraryRow> rows = {
      {"k1", "/a/x.mp4", "x.mp4", "clip", 1.5, 3.0, "/c/k1_000.jpg", "/a", 10.25, {1, 0, 0}},
      {"k2", "/a/y.png", "y.png", "image", 0, std::nullopt, "/c/k2_000.jpg", "/a", 11, {0, 1, 0}},
  };
  auto batch = build_library_batch(schema, rows, 3);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->names, names);
  const auto* dur = f64_column(*batch, "dur");
  EXPECT_FALSE(dur->is_null(0));
  // A still has no length, which is stored as null and not as 0.
  EXPECT_TRUE(dur->is_null(1));
  // The vectors lie end to end in one array, so row i starts at 3 * i.
  EXPECT_EQ(vector_column(*batch, "vector")->values, (std::vector<float>{1, 0, 0, 0, 1, 0}));

  // One component short. In the flat array this would shift the vectors of any rows after it, so
  // the whole batch is refused.
  rows[1].vector = {0, 1};
  EXPECT_FALSE(build_library_batch(schema, rows, 3));
}

}  // namespace
}  // namespace tovimar
