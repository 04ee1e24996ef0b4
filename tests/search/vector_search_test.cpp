/*
 * Checks the way from raw rows of a vector search to the answer of the `search` command. The plain
 * tests hand made-up batches and frame hits straight to the conversion functions, with no store or
 * model involved. The SearchLibrary tests put rows into a real store, install a tiny encoder and
 * call the command through the dispatcher. There the encoder has to be installed before a vector
 * is asked for, and rows have to be written before a search can succeed.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "embedder/embedder.hpp"
#include "library/model.hpp"
#include "library/path_hash.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"
#include "search/vector_search.hpp"
#include "library_fixture.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Path, source and thumb all derive from the file name, so an expected moment can be checked from
// its id alone. The thumb carries the time in tenths of a second, which tells which frame became
// the face: t 9.5 of "a" gives "a@95".
FrameHit frame(const std::string& file, double t, float score, std::optional<double> dur = std::nullopt) {
  return FrameHit{file, "/m/" + file, file, "clip", file + "@" + std::to_string(int(t * 10)), t, dur, score};
}

struct Expected {
  std::string id;
  double start, end;
  float score;
  std::string thumb;
};

TEST(VectorSearch, MomentsFromFrames) {
  struct Case {
    const char* what;
    std::vector<FrameHit> frames;  // in answer order
    std::size_t count;
    std::vector<Expected> moments;
  };
  // A moment ends two seconds after its last frame: frames at 0, 4 and 10 join and end at 12, and
  // the one at 17 stands alone until 19. The id holds the start in hundredths, so 17 becomes
  // a_1700. A duration of 10 cuts the end 11.5 back to 10, while a duration of 0 counts as unknown
  // and cuts nothing. In the three-per-file case five frames lie 10 s apart, so five moments form
  // and the two weakest, at 40 and 0, are dropped.
  const Case cases[] = {
      {"gaps of 4 and exactly 6 s join, 7 s splits",
       {frame("a", 0, .5f), frame("a", 4, .6f), frame("a", 10, .4f), frame("a", 17, .3f)},
       40,
       {{"a_0", 0, 12, .6f, "a@40"}, {"a_1700", 17, 19, .3f, "a@170"}}},
      {"the end stops at a known duration only",
       {frame("a", 9.5, .9f, 10.0), frame("b", 9.5, .8f), frame("c", 9.5, .7f, 0.0)},
       40,
       {{"a_950", 9.5, 10, .9f, "a@95"}, {"b_950", 9.5, 11.5, .8f, "b@95"}, {"c_950", 9.5, 11.5, .7f, "c@95"}}},
      {"a photo is one moment of two seconds", {frame("p", 0, .2f)}, 40, {{"p_0", 0, 2, .2f, "p@0"}}},
      {"three best moments per file, equal scores in time order",
       {frame("a", 30, .5f), frame("a", 10, .5f), frame("a", 20, .3f), frame("a", 40, .2f), frame("a", 0, .1f)},
       40,
       {{"a_1000", 10, 12, .5f, "a@100"}, {"a_3000", 30, 32, .5f, "a@300"}, {"a_2000", 20, 22, .3f, "a@200"}}},
      {"the earlier of two equal best frames is the moment's face",
       {frame("a", 3, .5f), frame("a", 0, .5f)},
       40,
       {{"a_0", 0, 5, .5f, "a@0"}}},
      {"the list is cut to the count after sorting",
       {frame("c", 0, .1f), frame("a", 0, .9f), frame("b", 0, .8f)},
       2,
       {{"a_0", 0, 2, .9f, "a@0"}, {"b_0", 0, 2, .8f, "b@0"}}},
      {"a NaN score ranks last, in a moment and in the list",
       {frame("a", 0, nan), frame("b", 0, nan), frame("a", 2, .3f), frame("c", 0, -1.0f)},
       40,
       {{"a_0", 0, 4, .3f, "a@20"}, {"c_0", 0, 2, -1.0f, "c@0"}, {"b_0", 0, 2, nan, "b@0"}}},
      {"a count of 0 answers nothing", {frame("a", 0, .9f)}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shots = moments_from_frames(c.frames, c.count);
    // Stops the case here when the sizes differ, because the loop below indexes both lists with
    // the same counter.
    ASSERT_EQ(shots.size(), c.moments.size());
    for (std::size_t i = 0; i < shots.size(); ++i) {
      const auto& got = shots[i];
      const auto& want = c.moments[i];
      EXPECT_EQ(got.id, want.id) << i;
      EXPECT_DOUBLE_EQ(got.start, want.start) << i;
      EXPECT_DOUBLE_EQ(got.end, want.end) << i;
      // NaN is unequal to itself, so an expected NaN has to be asked for with isnan instead of a
      // comparison.
      if (std::isnan(want.score))
        EXPECT_TRUE(std::isnan(got.score)) << i;
      else
        EXPECT_FLOAT_EQ(got.score, want.score) << i;
      EXPECT_EQ(got.thumb, want.thumb) << i;
      // The file names in the cases are one letter long, so the first character of the id is the
      // whole file name.
      EXPECT_EQ(got.path, "/m/" + want.id.substr(0, 1)) << i;
      EXPECT_EQ(got.source, want.id.substr(0, 1)) << i;
      EXPECT_EQ(got.kind, "clip") << i;
    }
  }
}

TEST(VectorSearch, MomentIds) {
  struct Case {
    double start;
    const char* id;
  };
  // The start is multiplied by 100 and cut toward zero: 12.345 gives 1234, and -0.255 gives -25,
  // neither rounded nor floored to -26. NaN becomes 0, and values beyond the 64-bit range stop at
  // its largest or smallest number.
  const Case cases[] = {
      {12.345, "ab12_1234"},
      {0, "ab12_0"},
      {-0.255, "ab12_-25"},
      {std::nan(""), "ab12_0"},
      {1e300, "ab12_9223372036854775807"},
      {-1e300, "ab12_-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(moment_id("ab12", c.start), c.id) << c.start;
}

TEST(VectorSearch, FrameHitsReadWhatTheBatchesHold) {
  // The second list of a column marks which values are present; left empty, as here, it means that
  // all of them are.
  auto text = [](std::vector<std::string> v) { return Column{TextColumn{std::move(v), {}}}; };
  RecordBatch full;
  for (const char* n : {"video_id", "path", "name", "kind", "thumb"}) full.add(n, text({std::string(n) + "1", std::string(n) + "2"}));
  full.add("t", F64Column{{1.5, 2.5}, {}});
  // The second duration is marked absent, so its stored 0.0 must come out as no duration and not
  // as zero seconds.
  full.add("dur", F64Column{{9.0, 0.0}, {1, 0}});
  // The score is 1 minus the distance: 0.25 gives 0.75 and 1.5 gives -0.5. A batch without this
  // column scores 0, not the 1 that a distance of 0 would give.
  full.add(std::string(distance_column), F32Column{{0.25f, 1.5f}, {}});
  RecordBatch no_thumb;  // a batch without one of the texts contributes nothing
  for (const char* n : {"video_id", "path", "name", "kind"}) no_thumb.add(n, text({"x"}));
  RecordBatch bare;  // no `t`, `dur` or `_distance`: time 0, no duration, score 0
  for (const char* n : {"video_id", "path", "name", "kind", "thumb"}) bare.add(n, text({"y"}));

  auto hits = frame_hits_from_batches({full, no_thumb, bare});
  // Two rows come from the full batch, none from the one without thumbs and one from the bare
  // batch, in batch order.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].video_id, "video_id1");
  EXPECT_EQ(hits[1].thumb, "thumb2");
  EXPECT_DOUBLE_EQ(hits[0].t, 1.5);
  EXPECT_EQ(hits[0].dur, 9.0);
  EXPECT_FALSE(hits[1].dur);
  EXPECT_FLOAT_EQ(hits[0].score, 0.75f);
  EXPECT_FLOAT_EQ(hits[1].score, -0.5f);
  EXPECT_EQ(hits[2].path, "y");
  EXPECT_DOUBLE_EQ(hits[2].t, 0);
  EXPECT_FALSE(hits[2].dur);
  EXPECT_FLOAT_EQ(hits[2].score, 0);
}

// An application over the tiny red/green/blue dual encoder.
class SearchLibrary : public ::testing::Test {
 protected:
  void install_model() { test::make_dual_encoder(*data_dir() / "models" / "siglip-b16"); }

  // Paints one plain picture and embeds it. OpenCV orders the channels blue, green, red, so {0, 0,
  // 255} is red, and PNG keeps the colour exact. EXPECT is used because gtest's ASSERT macros
  // cannot stand in a function that returns a value; a failed embedding yields a zero vector of
  // the encoder's width, three.
  Vector image_vector(const char* name, cv::Scalar bgr) {
    auto e = ensure_embedder(app_.state().embedder);
    EXPECT_TRUE(e) << e.error();
    const fs::path file = test::make_temp_dir(std::string("frames-") + name) / "frame.png";
    EXPECT_TRUE(cv::imwrite(file.string(), cv::Mat(24, 32, CV_8UC3, bgr)));
    auto v = embed_image_file(**e, file);
    EXPECT_TRUE(v) << v.error();
    return v.value_or(Vector(3, 0.0f));
  }

  Vector text_vector(const char* text) {
    auto e = ensure_embedder(app_.state().embedder);
    EXPECT_TRUE(e) << e.error();
    auto v = embed_text(**e, text);
    EXPECT_TRUE(v) << v.error();
    return v.value_or(Vector(3, 0.0f));
  }

  Result<json> search(json args) { return call_command(app_, "search", std::move(args)); }

  static std::vector<std::string> paths(const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["path"]);
    return out;
  }

  // Members are constructed in the order they are declared, so this one empties the directories
  // before the App below it is built. Moving it after app_, or the clearing into SetUp, would let
  // the App start on what an earlier test left.
  struct Cleared {
    Cleared() { test::clear_app_dirs(); }
  } cleared_;
  HeadlessShell shell_;
  App app_{shell_, 2};
};

TEST_F(SearchLibrary, FindsTheRedClipFirstAndHonoursTheFolder) {
  install_model();
  const Vector red = image_vector("red", {0, 0, 255}), green = image_vector("green", {0, 255, 0}),
               blue = image_vector("blue", {255, 0, 0}), dark_red = image_vector("dark red", {0, 0, 200});
  // The 3 is the vector width and has to match what the encoder produces. Each row gives path,
  // time, duration, vector and, where it is not a clip, the kind.
  test::write_library_rows(app_, 3,
                           {{"/lib/red.mp4", 0, 8.0, red},
                            {"/lib/red.mp4", 3, 8.0, red},
                            {"/lib/dark.mp4", 0, 8.0, dark_red},
                            {"/lib/green.mp4", 0, 8.0, green},
                            {"/lib/sub/blue.mp4", 0, 30.0, blue},
                            {"/lib/sub/blue.mp4", 20, 30.0, blue},
                            {"/lib/it's/blue.jpg", 0, std::nullopt, blue, "image"},
                            {"/lib/subway/green.mp4", 0, 8.0, green}});
  auto conn = app_.state().store.connect_blocking();
  ASSERT_TRUE(conn);
  auto table = conn->store->open_table("library");
  ASSERT_TRUE(table && table->create_vector_index()) << "the approximate index is in place";

  auto hits = search({{"query", "red"}, {"topK", 10}, {"folder", nullptr}});
  ASSERT_TRUE(hits) << hits.error();
  // Eight rows make seven moments: the red frames at 0 and 3 join, while the blue ones at 0 and 20
  // lie too far apart and stay two.
  ASSERT_EQ(hits->size(), 7u);
  const json& first = (*hits)[0];
  EXPECT_EQ(first["path"], "/lib/red.mp4");
  EXPECT_EQ(first["id"], path_hash("/lib/red.mp4") + "_0");
  EXPECT_EQ(first["source"], "red.mp4");
  EXPECT_EQ(first["kind"], "clip");
  EXPECT_EQ(first["thumb"], "/lib/red.mp4@0.jpg");
  EXPECT_DOUBLE_EQ(first["start"].get<double>(), 0);
  // The last red frame is at 3, so the moment ends at 5, well before the clip's 8 seconds.
  EXPECT_DOUBLE_EQ(first["end"].get<double>(), 5);
  for (std::size_t i = 1; i < hits->size(); ++i)
    EXPECT_GT(first["score"].get<double>(), (*hits)[i]["score"].get<double>()) << (*hits)[i]["path"];
  // As the page receives them: members in the record's order, each score as the
  // shortest text of its 32-bit value.
  auto written = call_command_text(app_, "search", {{"query", "red"}, {"topK", 10}, {"folder", nullptr}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->starts_with(R"([{"id":")" + path_hash("/lib/red.mp4") +
                                   R"(_0","path":"/lib/red.mp4","source":"red.mp4","thumb":"/lib/red.mp4@0.jpg","start":0.0,"end":5.0,"score":)"))
      << *written;
  for (const json& hit : *hits) {
    char digits[32];
    // The parsed score is a double, so it is narrowed to float first; to_chars then gives the
    // fewest digits that read back as that float.
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<float>(hit["score"].get<double>())).ptr;
    std::string shortest(digits, end);
    // A whole number comes out of to_chars as "1", while the answer writes "1.0".
    if (shortest.find_first_of(".e") == std::string::npos) shortest += ".0";
    EXPECT_NE(written->find(R"("score":)" + shortest + R"(,"kind":")"), std::string::npos)
        << hit["path"] << ": " << *written;
  }

  // The folder narrows the search before the nearest rows are picked: the blue
  // clip is found although the three rows nearest to "red" (all a search with
  // topK 1 reads) belong to red.mp4 and dark.mp4.
  // A folder with a quote is taken literally; "/lib/sub" does not reach "/lib/subway".
  struct Case {
    json folder;
    std::vector<std::string> paths;
  };
  // A closing slash makes no difference. "/lib/it'" is only the beginning of a folder's name and
  // must find nothing.
  const Case cases[] = {
      {"/lib/sub", {"/lib/sub/blue.mp4"}},
      {"/lib/sub/", {"/lib/sub/blue.mp4"}},
      {"/lib/it's", {"/lib/it's/blue.jpg"}},
      {"/lib/it'", {}},
      {"   ", {"/lib/red.mp4"}},  // white space only: no restriction
      {nullptr, {"/lib/red.mp4"}},
  };
  for (const auto& c : cases) {
    auto found = search({{"query", "red"}, {"topK", 1}, {"folder", c.folder}});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(paths(*found), c.paths) << c.folder;
  }
}

TEST_F(SearchLibrary, AsksTheStoreForThreeRowsPerMoment) {
  install_model();
  Vector q = text_vector("red");
  // Frames one second apart, each a little further from the query than the last.
  std::vector<test::FrameRow> rows;
  // At one-second steps all five frames fall into a single moment, so its end shows how many rows
  // were read.
  for (int k = 0; k < 5; ++k) {
    Vector v = q;
    v[1] += 0.01f * k;
    rows.push_back({"/lib/a.mp4", double(k), std::nullopt, v});
  }
  test::write_library_rows(app_, 3, rows);

  struct Case {
    json top_k;
    double end;  // the moment ends 2 s after the last frame the store answered
  };
  // topK 1 reads three rows, at 0, 1 and 2 s, and ends at 4. A null topK falls back to a default
  // large enough for all five, so the end is 4 + 2 = 6.
  for (const auto& c : {Case{1, 4.0}, Case{nullptr, 6.0}}) {
    auto hits = search({{"query", "red"}, {"topK", c.top_k}, {"folder", nullptr}});
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u) << c.top_k;
    EXPECT_DOUBLE_EQ((*hits)[0]["end"].get<double>(), c.end) << c.top_k;
    EXPECT_DOUBLE_EQ((*hits)[0]["score"].get<double>(), 1.0) << "an identical vector scores 1";
  }
}

// Each stage repairs what the stage before complained of, so the next check in line is the one
// that answers: index, then model, then vector width.
TEST_F(SearchLibrary, ErrorsInStepOrder) {
  const json args = {{"query", "red"}, {"topK", 5}, {"folder", nullptr}};
  auto none = search(args);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "尚未建立索引");
  EXPECT_EQ(none.error().code, "not_indexed");

  // These vectors are four wide and the test encoder makes three, which stays unnoticed until the
  // model is installed.
  test::write_library_rows(app_, 4, {{"/lib/a.mp4", 0, std::nullopt, {0.5f, 0.5f, 0.5f, 0.5f}}});
  auto no_model = search(args);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "模型未下载：siglip-b16。请在「设置」中下载模型后再试。");
  EXPECT_EQ(no_model.error().code, Error::internal);

  // The same App keeps running, so the model must be found without a restart, even after a search
  // that failed for lack of it.
  install_model();
  auto other_model = search(args);
  ASSERT_FALSE(other_model);
  EXPECT_EQ(other_model.error(), "模型已切换，请重建索引");
  EXPECT_EQ(other_model.error().code, "reindex_required");
}

}  // namespace
}  // namespace tovimar
