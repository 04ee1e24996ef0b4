// Zero-shot labels, colour names, item analysis and library classification,
// with the tiny colour model (classify/colour_model.hpp), generated pictures
// and a real store.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "analysis/frame_text.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "classify/classification.hpp"
#include "classify/colors.hpp"
#include "classify/colour_model.hpp"
#include "classify/item_analysis.hpp"
#include "library/settings.hpp"
#include "platform/base_dirs.hpp"
#include "library/store_access.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/store.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A picture of one colour (BGR for OpenCV), or of two halves.
fs::path picture(const fs::path& path, cv::Scalar bgr, std::optional<cv::Scalar> bottom = std::nullopt) {
  // OpenCV takes rows before columns: the picture is 60 wide and 40 high.
  cv::Mat m(40, 60, CV_8UC3, bgr);
  // The second colour covers rows 10 to 39, that is 30 of 40 rows or three quarters of the
  // picture.
  if (bottom) m(cv::Rect(0, 10, 60, 30)).setTo(*bottom);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function has
  // to return the path.
  EXPECT_TRUE(cv::imwrite(path.string(), m));
  return path;
}

const cv::Scalar kRed(0, 0, 255), kGreen(0, 255, 0), kBlue(255, 0, 0);

TEST(ColourNames, PaletteNamesAndHexTexts) {
  struct Row {
    Rgb color;
    std::string_view name;
  };
  // Hues of the rows without a note: Green 120, Teal 174 (60 * (2 + 180/200)), Purple about 270,
  // Yellow 60. The second gray has a chroma/max of 5/125 = 0.04 and a max of 0.49.
  const std::vector<Row> rows = {
      {{10, 10, 10}, "Black"},    // max 0.039
      {{200, 200, 205}, "White"},  // chroma/max 0.024, max 0.804
      {{120, 120, 125}, "Gray"},   {{255, 0, 0}, "Red"},     // hue 0
      {{255, 170, 0}, "Orange"},   // hue 40
      {{0, 0, 255}, "Blue"},       // hue 240
      {{255, 0, 128}, "Pink"},     // hue 329.9
      {{255, 0, 64}, "Red"},       // hue 344.9: the red band wraps round
      {{0, 255, 0}, "Green"},      {{0, 200, 180}, "Teal"},  {{128, 0, 255}, "Purple"},
      {{255, 255, 0}, "Yellow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    const PaletteColor& named = color_name(row.color);
    EXPECT_EQ(named.name, row.name);
    // The name must lead back to the same palette entry, so that a colour and its position in the
    // palette cannot drift apart.
    EXPECT_EQ(named.hex, PALETTE[palette_order(row.name)].hex);
  }

  // More than one leading # is accepted. The digits are read in pairs: 1a is 26, 2b is 43, 3c is
  // 60.
  EXPECT_EQ(parse_hex_color("##1a2b3c"), (Rgb{26, 43, 60}));
  EXPECT_EQ(parse_hex_color("#FFa0B0"), (Rgb{255, 160, 176}));
  // Five digits, a letter outside the hex range, nothing at all, a # alone, seven digits, and a
  // space between the digits.
  for (std::string_view bad : {"#1a2b3", "#1a2b3g", "", "#", "#1a2b3c4", "1a 2b3c"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(parse_hex_color(bad), std::nullopt);
  }
}

TEST(ColourNames, DominantColoursOfGeneratedPictures) {
  const fs::path dir = test::make_temp_dir("pictures");
  // One colour: all pixels join the first of the equal start centroids.
  EXPECT_EQ(dominant_colors(picture(dir / "red.png", kRed), 5), Strings{"#ff0000"});
  // Three quarters blue under a red band: blue first (the band's edge blends
  // in the 48-pixel copy, so the measured colours are only nearly pure).
  const auto two = dominant_colors(picture(dir / "two.png", kRed, kBlue), 3);
  // Stops here if fewer colours came back, since the next lines read two[0] and two[1].
  ASSERT_GE(two.size(), 2u);
  EXPECT_EQ(color_name(*parse_hex_color(two[0])).name, "Blue");
  EXPECT_EQ(color_name(*parse_hex_color(two[1])).name, "Red");
  // A JPEG keeps its colour name.
  EXPECT_EQ(color_name(*parse_hex_color(dominant_colors(picture(dir / "g.JPG", kGreen), 3).at(0))).name, "Green");

  // Nothing for what cannot be used.
  fs::copy_file(dir / "red.png", dir / "red.webp");
  // The two files fail for different reasons: junk.jpg has an accepted name but cannot be decoded,
  // while red.webp holds the same bytes as the red.png that worked above, so only its name can
  // rule it out.
  test::write_text(dir / "junk.jpg", "not a picture");
  for (auto name : {"missing.png", "red.webp", "junk.jpg", "noext"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(dominant_colors(dir / name, 5).empty());
  }
}

TEST(ItemAnalysisParts, ScenesAndDescriptions) {
  auto row = [](std::string path, double t, std::string text) {
    TextRow r;
    r.path = std::move(path);
    r.t = t;
    r.text = std::move(text);
    return r;
  };
  // In time order the file's texts are A at 1, A at 2, B at 3 and A at 4. The A at 2 joins the one
  // at 1; the A at 4 stays because B stands between.
  const std::vector<TextRow> rows = {row("/v/a.mp4", 4, "A"), row("/v/a.mp4", 1, "A"), row("/v/a.mp4.mov", 0, "X"),
                                     row("/v/a.mp4", 3, "B"), row("/v/a.mp4", 2, "A"), row("/v/b.mp4", 0, "Y")};
  // Sorted by time, equal neighbours kept once; a path that only starts like the file is not taken.
  EXPECT_EQ(file_texts(rows, "/v/a.mp4"), (std::vector<TimedText>{{1, "A"}, {3, "B"}, {4, "A"}}));
  EXPECT_TRUE(file_texts(rows, "/v/c.mp4").empty());

  auto scenes = [](int n) {
    std::vector<TimedText> out;
    for (int i = 0; i < n; ++i) out.push_back({double(i), "scene " + std::to_string(i)});
    return out;
  };
  const Strings tags{"beach", "ocean", "sunset", "river"};
  struct Case {
    const char* what;
    std::vector<TimedText> scenes;
    Strings tags, colors;
    std::string description;
  };
  // With n scenes the one at position n / 2 is taken: 0 of one, 1 of two, 2 of four. A scene wins
  // over tags and colours. Without scenes the first three tags are joined, so "river" is dropped,
  // and only the first colour is named. Only an ASCII first letter is made upper case.
  const std::vector<Case> cases = {
      {"one scene", scenes(1), tags, {"#ff0000"}, "scene 0"},
      {"two scenes: the second", scenes(2), tags, {}, "scene 1"},
      {"four scenes: position 2", scenes(4), {}, {}, "scene 2"},
      {"tags and a colour", {}, tags, {"#f76b15", "#000000"}, "Beach, ocean, sunset. Dominant tone: orange."},
      {"tags only", {}, {"a person"}, {}, "A person."},
      {"non-ASCII first letter", {}, {"éclair", "x"}, {}, "éclair, x."},
      {"no tags: nothing, whatever the colours", {}, {}, {"#ff0000"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe_item(c.scenes, c.tags, c.colors), c.description);
  }
}

TEST(FolderVotes, TiesGoToTheLaterFolder) {
  struct Case {
    std::vector<std::pair<std::size_t, std::uint64_t>> votes;  // folder, count
    std::string_view winner;
  };
  // The numbers are positions in FOLDERS. With two votes each, 10 beats 1, and with three each, 11
  // beats 6; one vote more is enough for 6 to win again. Changing the order of FOLDERS changes who
  // wins a tie, and these rows with it.
  const std::vector<Case> cases = {
      {{{1, 1}}, "Mountains"},
      {{{1, 2}, {10, 2}}, "Animals"},
      {{{6, 3}, {11, 3}}, "Indoor"},
      {{{6, 4}, {11, 3}}, "People"},
      {{{0, 1}, {2, 1}, {5, 1}}, "Night & Neon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.winner));
    // The braces set every count to zero, so a case lists only the folders that got votes.
    std::array<std::uint64_t, FOLDERS.size()> votes{};
    for (auto [folder, count] : c.votes) votes[folder] = count;
    EXPECT_EQ(FOLDERS[winning_folder(votes)].name, c.winner);
  }
}

// An application with the tiny colour model installed.
class Classify : public ::testing::Test {
 protected:
  // GoogleTest builds the members, the App included, before it calls this. The model is therefore
  // put in place after the App exists but before its first command.
  void SetUp() override {
    test::clear_app_dirs();
    test::install_colour_label_model();
    pictures = test::make_temp_dir("thumbs");
  }

  // Commands go through the dispatcher by name with JSON arguments, so these tests also cover the
  // reading of arguments and the form of the answers.
  Result<json> call(std::string_view name, json args = json::object()) {
    return call_command(app, name, std::move(args));
  }

  // Rows of one item: one frame per vector, all with the item's thumbnail.
  void add_item(const std::string& id, const fs::path& thumb, const std::vector<std::vector<float>>& frames) {
    std::vector<LibraryRow> rows;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      LibraryRow r;
      r.video_id = id;
      // The path follows from the id, so a second call with the same id adds frames to the same
      // item instead of making a new one.
      r.path = "/media/" + id + ".mp4";
      r.name = id;
      r.kind = "clip";
      r.t = double(i);
      r.thumb = thumb.string();
      r.source_root = "/media";
      r.mtime = 1;
      r.vector = frames[i];
      rows.push_back(std::move(r));
    }
    // 3 is the vector length of the tiny colour model; every vector in frames must have it.
    test::append_library_rows(app, rows, 3);
  }

  void add_frame_texts(std::string_view table_name, const std::vector<FrameTextRow>& rows) {
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
    // checks.
    auto conn = app.state().store.connect_blocking();
    ASSERT_TRUE(conn) << conn.error();
    auto table = conn->store->create_table(table_name, frame_text_schema());
    ASSERT_TRUE(table) << table.error();
    auto copy = rows;
    ASSERT_TRUE(write_frame_texts(*table, copy));
  }

  // The order matters: app is built with a reference to shell, and members are destroyed in
  // reverse, so shell outlives it.
  HeadlessShell shell;
  App app{shell};
  fs::path pictures;
};

// About 0.577, which gives the vectors below length 1, since 3 * k * k = 1. The product of two
// equal ones is then 1, and of two different ones -1/3, so each pure colour is clearly nearest to
// itself.
const float k = 1.0f / std::sqrt(3.0f);
// Image vectors of pure red, green and blue frames under the tiny model.
const std::vector<float> red{k, -k, -k}, green{-k, k, -k}, blue{-k, -k, k};

// The count comes from the paths themselves, so an expected group cannot contradict itself.
json group(std::string key, Strings paths) {
  return {{"key", std::move(key)}, {"count", paths.size()}, {"paths", paths}};
}
json colour(std::string key, std::string hex, Strings paths) {
  return {{"key", std::move(key)}, {"hex", std::move(hex)}, {"count", paths.size()}, {"paths", paths}};
}

TEST_F(Classify, AnalyzesOneItem) {
  const fs::path thumb = picture(pictures / "red.jpg", kRed);
  const std::string file = "/media/sunset.mp4";
  // The rows are out of order on purpose: the text at second 2 comes before the same text at
  // second 1. The answer must keep the earlier time, drop the empty text at second 3 and leave out
  // the other file.
  add_frame_texts("captions", {{file, "sunset", "/media", "t2", 1, 2, "a red sky"},
                               {file, "sunset", "/media", "t1", 1, 1, "a red sky"},
                               {file, "sunset", "/media", "t3", 1, 3, ""},
                               {"/media/other.mp4", "other", "/media", "t9", 1, 0, "elsewhere"}});
  add_frame_texts("ocr", {{file, "sunset", "/media", "t1", 1, 1, "EXIT"}});

  auto answer = call("analyze_item", {{"thumb", thumb.string()}, {"file", file}});
  ASSERT_TRUE(answer) << answer.error();
  const Strings tags{"desert", "sunset", "beach", "coastline", "mountain", "river"};
  // The list is compared with its order, because the description is built from the first three
  // tags.
  EXPECT_EQ((*answer)["tags"], json(tags));
  ASSERT_EQ((*answer)["colors"].size(), 1u);
  EXPECT_EQ(color_name(*parse_hex_color((*answer)["colors"][0].get<std::string>())).name, "Red");
  EXPECT_EQ((*answer)["scenes"], json::parse(R"([{"t":1.0,"text":"a red sky"}])"));
  // There is one scene left after merging, so it becomes the description and the tags are not
  // used.
  EXPECT_EQ((*answer)["description"], "a red sky");
  EXPECT_EQ((*answer)["onscreen"], json::parse(R"([{"t":1.0,"text":"EXIT"}])"));

  // Without a file: no rows, and the description comes from the tags and the colour.
  auto bare = call("analyze_item", {{"thumb", thumb.string()}, {"file", nullptr}});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["scenes"], json::array());
  EXPECT_EQ((*bare)["onscreen"], json::array());
  // The first three of the six tags, then the palette name of the thumbnail's colour.
  EXPECT_EQ((*bare)["description"], "Desert, sunset, beach. Dominant tone: red.");

  // The file still has caption rows, but they do not make up for a thumbnail that is gone: the
  // command fails as a whole.
  auto missing = call("analyze_item", {{"thumb", (pictures / "gone.jpg").string()}, {"file", file}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "缩略图不存在");

  // Both steps are needed, because an embedder that is already loaded could go on answering
  // without its files.
  fs::remove_all(*data_dir() / "models" / "siglip-b16");
  drop_embedder(app.state().embedder);
  auto no_model = call("analyze_item", {{"thumb", thumb.string()}});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "模型未下载：siglip-b16。请在「设置」中下载模型后再试。");
}

TEST_F(Classify, LabelVectorsStayWithTheEmbedderThatMadeThem) {
  const fs::path thumb = picture(pictures / "blue.png", kBlue);
  ASSERT_TRUE(call("analyze_item", {{"thumb", thumb.string()}}));
  // This copy of the pointer keeps the first list alive through the rest of the test.
  auto first = app.state().label_vectors.labels;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), LABELS.size());
  // Each entry pairs a label with its vector, and the entries follow the order of LABELS.
  EXPECT_EQ(first->front().first, "ocean");

  ASSERT_TRUE(save_settings(load_settings()));  // the same model
  ASSERT_TRUE(call("analyze_item", {{"thumb", thumb.string()}}));
  // The pointers are compared, not the contents: saving unchanged settings must not cost a new
  // embedding of all the prompts.
  EXPECT_EQ(app.state().label_vectors.labels, first);

  // Another embedder (as after a model change): the prompts are embedded again.
  drop_embedder(app.state().embedder);
  ASSERT_TRUE(call("analyze_item", {{"thumb", thumb.string()}}));
  // Since first still holds the old list, a new one cannot land at the same address, so different
  // pointers prove that it was built again.
  EXPECT_NE(app.state().label_vectors.labels, first);
  EXPECT_EQ(first->size(), LABELS.size()) << "a list already handed out stays valid";
}

TEST_F(Classify, GroupsTheLibraryIntoFoldersTagsAndColours) {
  // All three keys are present even when there is nothing to group, so a reader of the answer need
  // not test for them.
  auto empty = json::parse(R"({"folders":[],"tags":[],"colors":[]})");
  auto none = call("classify");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, empty) << "no library table";

  const auto red_jpg = picture(pictures / "red.jpg", kRed), green_jpg = picture(pictures / "green.jpg", kGreen),
             blue_jpg = picture(pictures / "blue.jpg", kBlue);
  add_item("dune", red_jpg, {red});                 // one frame: one vote, one tag
  add_item("lake", blue_jpg, {blue, blue, red});    // two votes for the ocean, tags ocean and desert once each
  add_item("woods", green_jpg, {green, blue});      // a tie: the later folder wins
  add_item("gone", pictures / "missing.jpg", {green, green});  // no thumbnail: no colour group
  add_item("sea", blue_jpg, {blue});

  auto answer = call("classify");
  ASSERT_TRUE(answer) << answer.error();
  const std::string dune = "/media/dune.mp4", lake = "/media/lake.mp4", woods = "/media/woods.mp4",
                    gone = "/media/gone.mp4", sea = "/media/sea.mp4";
  // The lake has two votes for the ocean against one for the desert. The woods have one each for
  // forest and ocean, and the later folder, the forest, takes them. Larger groups come first, so
  // the desert is last although the dune was added first.
  EXPECT_EQ((*answer)["folders"], json({group("Ocean & Beach", {lake, sea}), group("Forest & Nature", {woods, gone}),
                                        group("Desert", {dune})}));
  // An item joins the group of every tag that one of its frames chose, but only once: the lake's
  // two blue frames count as one. An item can thus stand in several tag groups, while it has a
  // single folder.
  EXPECT_EQ((*answer)["tags"], json({group("ocean", {lake, woods, sea}), group("forest", {woods, gone}),
                                     group("desert", {dune, lake})}));
  // The hex values are those of the palette, not the ones measured in the thumbnails.
  EXPECT_EQ((*answer)["colors"], json({colour("Red", "#e5484d", {dune}), colour("Green", "#46a758", {woods}),
                                       colour("Blue", "#3b82f6", {lake, sea})}))
      << "palette order, whatever the counts";
}

TEST_F(Classify, TheNextClassificationSeesRowsWrittenAfterThePrevious) {
  const auto red_jpg = picture(pictures / "red.jpg", kRed), blue_jpg = picture(pictures / "blue.jpg", kBlue);
  const std::string dune = "/media/dune.mp4", sea = "/media/sea.mp4";
  add_item("dune", red_jpg, {red});
  auto first = call("classify");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["folders"], json({group("Desert", {dune})}));

  add_item("sea", blue_jpg, {blue});
  // With the earlier red frame the dune now has one vote for the desert and two for the ocean.
  add_item("dune", red_jpg, {blue, blue});  // the dune's frames now vote for the ocean
  auto second = call("classify");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["folders"], json({group("Ocean & Beach", {dune, sea})}));
  // The first red frame is still in the library, so the dune keeps its desert tag although its
  // folder has changed.
  EXPECT_EQ((*second)["tags"], json({group("ocean", {dune, sea}), group("desert", {dune})}));
  // Colours come from the thumbnail and not from the frames, so the dune stays red.
  EXPECT_EQ((*second)["colors"], json({colour("Red", "#e5484d", {dune}), colour("Blue", "#3b82f6", {sea})}));
}

TEST_F(Classify, RowsWithoutAVectorCountForNoItem) {
  // A vector column that may hold no value: the vectors are read from the rows.
  const auto red_jpg = picture(pictures / "red.jpg", kRed).string(), blue_jpg = picture(pictures / "blue.jpg", kBlue).string();
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn) << conn.error();
  // The last two values of the vector field allow missing values and set its length to 3. The
  // columns passed to make_batch below follow this order.
  const Schema schema{{text_field("video_id"), text_field("path"), text_field("thumb"),
                       Field{"vector", ColumnType::vector, true, 3}}};
  auto table = conn->store->create_table("library", schema);
  ASSERT_TRUE(table) << table.error();
  const std::string dune = "/media/dune.mp4", gap = "/media/gap.mp4", lake = "/media/lake.mp4";
  // The flags mark which rows have a vector: the second row (the only one of "gap") and the fourth
  // (the middle one of "lake") have none.
  VectorColumn vectors{3, {}, {1, 0, 1, 0, 1}};
  // Rows without a vector still take up three floats, so the positions of the others stay right.
  // They are filled with red on purpose: if the flags were ignored, "gap" would appear under
  // Desert and the lake would get a desert tag.
  for (const auto* v : {&red, &red, &blue, &red, &blue}) vectors.values.insert(vectors.values.end(), v->begin(), v->end());
  auto batch = make_batch(schema, {TextColumn{{"dune", "gap", "lake", "lake", "lake"}, {}},
                                   TextColumn{{dune, gap, lake, lake, lake}, {}},
                                   TextColumn{{red_jpg, red_jpg, blue_jpg, blue_jpg, blue_jpg}, {}}, vectors});
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_TRUE(table->append(*batch));

  auto answer = call("classify");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["folders"], json({group("Ocean & Beach", {lake}), group("Desert", {dune})}));
  EXPECT_EQ((*answer)["tags"], json({group("ocean", {lake}), group("desert", {dune})}))
      << "the lake's frame without a vector chose nothing";
  // The thumbnail of "gap" exists and is red, yet the item is left out here as well, because no
  // frame of it counts.
  EXPECT_EQ((*answer)["colors"], json({colour("Red", "#e5484d", {dune}), colour("Blue", "#3b82f6", {lake})}));
}

TEST_F(Classify, LibraryOfAnotherModelOrWithoutTheModel) {
  std::vector<LibraryRow> rows(1);
  rows[0].video_id = "v";
  rows[0].path = "/media/v.mp4";
  rows[0].thumb = "/media/v.jpg";
  // Four values, while the tiny model makes vectors of three. Such a library cannot be compared
  // with the labels, and the answer is empty groups instead of an error.
  rows[0].vector = {1, 0, 0, 0};
  test::append_library_rows(app, rows, 4);
  auto other = call("classify");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, json::parse(R"({"folders":[],"tags":[],"colors":[]})"));

  fs::remove_all(*data_dir() / "models" / "siglip-b16");
  drop_embedder(app.state().embedder);
  // The same library now gives an error: a model that is not there is reported, and the empty
  // answer is kept for one that does not fit.
  auto no_model = call("classify");
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "模型未下载：siglip-b16。请在「设置」中下载模型后再试。");
}

}  // namespace
}  // namespace tovimar
