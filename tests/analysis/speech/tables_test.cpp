// The shared table rules of the passes on a real store: chunked deletion of
// stale rows and the frame-text tables.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "analysis/frame_text.hpp"
#include "analysis/pass_run.hpp"
#include "analysis/speech/speech_pass.hpp"
#include "library/library_table.hpp"
#include "store/store.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Store> open_store() {
  auto store = Store::open(test::make_temp_dir("store"));
  EXPECT_TRUE(store) << store.error();
  return *store;
}

TEST(PassRun, DeletesStaleKeysTwoHundredAtATime) {
  auto store = open_store();
  auto table = store->create_table("speech", speech_schema());
  ASSERT_TRUE(table);
  std::vector<std::string> stale;
  TextColumn path, name, root, text;
  F64Column mtime, start, end;
  for (int i = 0; i < 451; ++i) {
    path.values.push_back(i == 0 ? "/keep.mp4" : fmt::format("/gone/it's {}.mp4", i));
    if (i) stale.push_back(path.values.back());
    name.values.push_back("n");
    root.values.push_back("/");
    text.values.push_back("t");
    mtime.values.push_back(0);
    start.values.push_back(0);
    end.values.push_back(1);
  }
  auto batch = make_batch(speech_schema(), {path, name, root, mtime, start, end, text});
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_TRUE(table->append(*batch));

  EXPECT_EQ(delete_keys_in_chunks(*table, "path", stale), 3u);
  EXPECT_EQ(table->count().value_or(0), 1u);
  EXPECT_EQ(delete_keys_in_chunks(*table, "path", {}), 0u);
}

class FrameText : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store();
    frames_dir = test::make_temp_dir("frames");
    auto lib = store->create_table("library", library_schema(3));
    ASSERT_TRUE(lib);
    library = *lib;
    auto txt = store->create_table("captions", frame_text_schema());
    ASSERT_TRUE(txt);
    texts = *txt;
  }

  std::string thumb(const std::string& name, bool exists = true) {
    fs::path p = frames_dir / name;
    if (exists) test::write_text(p, "jpg");
    return p.string();
  }

  void add_frame(const std::string& path, double t, const std::string& thumb_path, double mtime) {
    LibraryRow row{"v", path, fs::path(path).stem().string(), "clip", t, std::nullopt, thumb_path, "/lib", mtime, {1, 0, 0}};
    auto batch = build_library_batch(library_schema(3), {row}, 3);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(library.append(*batch));
  }

  std::shared_ptr<Store> store;
  fs::path frames_dir;
  Table library, texts;
};

TEST_F(FrameText, PendingFramesComeInPathThenTimeOrder) {
  add_frame("/lib/a/x.mp4.mov", 0, thumb("b0.jpg"), 1);
  add_frame("/lib/a/x.mp4", 2, thumb("a2.jpg"), 1);
  add_frame("/lib/a/x.mp4", 1, thumb("a1.jpg"), 1);
  add_frame("/lib/a/x.mp4", 3, thumb("gone.jpg", false), 1);  // thumbnail missing: not pending

  auto pending = frames_without_text(library, texts);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_FALSE(pending->deleted);
  std::vector<std::pair<std::string, double>> order;
  for (const auto& f : pending->frames) order.emplace_back(f.path, f.t);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, double>>{
                       {"/lib/a/x.mp4", 1}, {"/lib/a/x.mp4", 2}, {"/lib/a/x.mp4.mov", 0}}));

  // Written texts are not pending again; an empty list writes nothing.
  std::vector<FrameTextRow> rows;
  for (const auto& f : pending->frames) rows.push_back(frame_text_row(f, f.t == 1 ? "" : "a frame"));
  ASSERT_TRUE(write_frame_texts(texts, rows));
  EXPECT_TRUE(rows.empty());
  ASSERT_TRUE(write_frame_texts(texts, rows));
  EXPECT_EQ(texts.count().value_or(0), 3u);
  auto after = frames_without_text(library, texts);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->frames.empty());
}

TEST_F(FrameText, StaleTextsAreDeletedAndTheirFramesPendingAgain) {
  const std::string kept = thumb("kept.jpg"), changed = thumb("changed's.jpg"), edge = thumb("edge.jpg");
  add_frame("/lib/k.mp4", 0, kept, 10);
  add_frame("/lib/c.mp4", 0, changed, 20.6);
  add_frame("/lib/e.mp4", 0, edge, 30.5);
  std::vector<FrameTextRow> rows = {
      {"/lib/k.mp4", "k", "/lib", kept, 10, 0, "k"},
      {"/lib/c.mp4", "c", "/lib", changed, 20, 0, "c"},      // file changed by 0.6 s
      {"/lib/e.mp4", "e", "/lib", edge, 30, 0, "e"},         // exactly 0.5 s: unchanged
      {"/lib/r.mp4", "r", "/lib", "/frames/removed.jpg", 1, 0, "r"},  // frame left the library
  };
  ASSERT_TRUE(write_frame_texts(texts, rows));

  auto pending = frames_without_text(library, texts);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_TRUE(pending->deleted);
  ASSERT_EQ(pending->frames.size(), 1u);
  EXPECT_EQ(pending->frames[0].thumb, changed);
  EXPECT_EQ(texts.count().value_or(0), 2u) << "the changed and the removed frame's texts are gone";
}

}  // namespace
}  // namespace tovimar
