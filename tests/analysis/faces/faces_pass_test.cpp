// The faces pass end to end: generated frames (stills through the in-process
// scaler, a clip through ffmpeg), the synthetic detector and recogniser under
// ONNX Runtime, rows in a real store, crops and people.json on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "analysis/faces/faces_pass.hpp"
#include "analysis/faces/registry.hpp"
#include "app/pass_services.hpp"
#include "embedder/image_prep.hpp"
#include "analysis/faces/faces_fixture.hpp"
#include "library/pass_frames.hpp"
#include "library/path_hash.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

nlohmann::json progress(std::size_t done, std::size_t total) { return {{"done", done}, {"total", total}}; }

std::vector<FaceRow> rows_of(const std::vector<FaceRow>& rows, const std::string& path) {
  std::vector<FaceRow> out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), [&](const FaceRow& r) { return r.frame.path == path; });
  return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FacesPass : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    test::install_face_models();
    media = test::make_temp_dir("media");
    pair = test::make_frame(media / "pair.jpg", {{"red", 128, 128}, {"lime", 640, 320}}).string();
    red = test::make_frame(media / "red.jpg", {{"red", 512, 256}}).string();
    empty = test::make_frame(media / "empty.jpg", {}).string();
  }

  Status run_pass() {
    PassServices services = pass_services(app);
    return test::run_on(app, faces_pass_run(services));
  }

  std::vector<nlohmann::json> events() {
    return shell.payloads_named("face-progress");
  }

  HeadlessShell shell;
  App app{shell};
  fs::path media;
  std::string pair, red, empty;
};

TEST_F(FacesPass, ScansEveryFrameOnceAndGroupsFacesIntoPeople) {
  const std::string clip = (media / "clip.mp4").string();
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=10:d=1", "-vf",
                    "drawbox=x=256:y=384:w=64:h=64:color=blue:t=fill", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", clip});
  const std::string missing = (media / "gone.jpg").string();
  EXPECT_FALSE(test::faces_table_exists(app));
  test::seed_library(app, {{pair}, {red}, {empty}, {clip, "clip", 0.5}, {missing}});
  ASSERT_TRUE(run_pass());

  const auto rows = test::stored_faces(app);
  // Frames without a face (nothing drawn, or no picture at all) keep one placeholder each.
  for (const auto& path : {empty, missing}) {
    auto marks = rows_of(rows, path);
    ASSERT_EQ(marks.size(), 1u) << path;
    EXPECT_EQ(marks[0].person, "");
    EXPECT_EQ(marks[0].crop, "");
    EXPECT_EQ(marks[0].score, 0);
    EXPECT_EQ(marks[0].vector, std::vector<float>(128, 0.0f));
  }
  const auto pair_rows = rows_of(rows, pair);
  const auto red_rows = rows_of(rows, red);
  const auto clip_rows = rows_of(rows, clip);
  ASSERT_EQ(pair_rows.size(), 2u);
  ASSERT_EQ(red_rows.size(), 1u);
  ASSERT_EQ(clip_rows.size(), 1u);
  EXPECT_EQ(clip_rows[0].frame.t, 0.5);
  EXPECT_EQ(clip_rows[0].frame.kind, "clip");

  // The red faces are one person; green and blue are two others.
  const std::string red_person = red_rows[0].person;
  std::set<std::string> people;
  for (const auto& r : pair_rows) people.insert(r.person);
  EXPECT_TRUE(people.count(red_person));
  people.insert(clip_rows[0].person);
  EXPECT_EQ(people, (std::set<std::string>{"p1", "p2", "p3"}));
  for (const auto& r : {pair_rows[0], pair_rows[1], red_rows[0], clip_rows[0]}) {
    EXPECT_GE(r.score, 0.85);
    double norm = 0;
    for (float v : r.vector) norm += v * v;
    EXPECT_NEAR(norm, 1, 1e-5);
  }

  // The registry holds the three with their counts; red's cover is one of its crops.
  const Registry reg = read_registry();
  EXPECT_EQ(reg.next, 3u);
  ASSERT_EQ(reg.people.size(), 3u);
  auto red_entry = std::find_if(reg.people.begin(), reg.people.end(), [&](const Person& p) { return p.id == red_person; });
  ASSERT_NE(red_entry, reg.people.end());
  EXPECT_EQ(red_entry->n, 2u);
  EXPECT_TRUE(red_entry->cover == red_rows[0].crop || red_entry->cover == pair_rows[0].crop ||
              red_entry->cover == pair_rows[1].crop);

  // Crops are 128 x 128 JPEGs named after the frame's path hash, time and face index;
  // the work folder is left empty.
  const fs::path crops = *cache_dir() / "faces";
  EXPECT_EQ(red_rows[0].crop, (crops / (path_hash(red) + "_0_0.jpg")).string());
  EXPECT_EQ(clip_rows[0].crop, (crops / (path_hash(clip) + "_500_0.jpg")).string());
  EXPECT_EQ(files_in(crops).size(), 4u);
  auto crop = decode_rgb_image(red_rows[0].crop);
  ASSERT_TRUE(crop) << crop.error();
  EXPECT_EQ(crop->width, 128);
  EXPECT_EQ(crop->height, 128);
  const std::uint8_t* centre = crop->pixels.data() + (64 * 128 + 64) * 3;
  EXPECT_GT(centre[0], 200);
  EXPECT_LT(centre[1], 60);
  EXPECT_TRUE(files_in(*cache_dir() / "faces_tmp").empty());

  EXPECT_EQ(events(), (std::vector<nlohmann::json>{progress(0, 5), progress(5, 5), progress(5, 5)}));

  // Nothing changed: no event, no new rows, the registry untouched.
  const std::string before = test::read_text(*people_json_path());
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(test::stored_faces(app).size(), rows.size());
  EXPECT_EQ(test::read_text(*people_json_path()), before);
}

TEST_F(FacesPass, BatchesOfEightAndFramesThatChangedOrLeft) {
  std::vector<test::LibraryFrame> frames;
  for (int i = 0; i < 9; ++i) frames.push_back({red, "image", static_cast<double>(i), 10});
  test::seed_library(app, frames);
  // A later library row with the same thumb replaces the earlier one: scanned once.
  test::seed_library(app, {{empty, "image", 0, 3, red + "@8"}});
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(events(), (std::vector<nlohmann::json>{progress(0, 9), progress(8, 9), progress(9, 9), progress(9, 9)}));
  auto rows = test::stored_faces(app);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows_of(rows, empty).size(), 1u);
  EXPECT_EQ(rows_of(rows, empty)[0].frame.thumb, red + "@8");
  EXPECT_EQ(rows_of(rows, empty)[0].frame.mtime, 3);

  // A modification time moved by exactly 0.5 is unchanged; by 0.51 every frame is scanned again.
  test::set_library_mtime(app, red, 10.5);
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(events().size(), 4u);
  test::set_library_mtime(app, red, 11.01);
  ASSERT_TRUE(run_pass());
  rows = test::stored_faces(app);
  ASSERT_EQ(rows.size(), 9u) << "the old rows of the changed frames went";
  for (const auto& r : rows_of(rows, red)) {
    EXPECT_EQ(r.frame.mtime, 11.01);
    EXPECT_EQ(r.person, "p1") << "the same face joins the same person again";
  }
  EXPECT_EQ(events().back(), progress(8, 8));
  EXPECT_EQ(read_registry().people.at(0).n, 16u);

  // Frames that left the library: their rows go at the next run, quietly.
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn);
  auto library = conn->store->open_table("library");
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->delete_rows(where_eq("path", red)));
  const auto before = events().size();
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(test::stored_faces(app).size(), 1u);
  EXPECT_EQ(events().size(), before);
}

// A frame whose larger image indexing wrote beside the library's frame image is
// read from that image, which the pass then takes away; the media file itself
// is not read (here it has no face, the indexed image has one).
TEST_F(FacesPass, ReadsTheFrameImagesIndexingWroteAndTakesThemAway) {
  const fs::path frames = *cache_dir() / "frames";
  const fs::path thumb = frames / "k_000.jpg";
  fs::create_directories(frames);
  fs::copy_file(red, pass_frame_image(thumb));
  // A thumb outside the library's frames folder is never looked beside.
  const fs::path outside = media / "elsewhere.jpg";
  fs::copy_file(red, pass_frame_image(outside));
  test::seed_library(app, {{empty, "image", 0, 1, thumb.string()}, {empty, "image", 1, 1, outside.string()}});
  ASSERT_TRUE(run_pass());
  const auto rows = test::stored_faces(app);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows)
    EXPECT_EQ(r.person.empty(), r.frame.thumb == outside.string()) << r.frame.thumb;
  EXPECT_FALSE(fs::exists(pass_frame_image(thumb)));
  EXPECT_TRUE(fs::exists(pass_frame_image(outside)));
  EXPECT_TRUE(files_in(*cache_dir() / "faces_tmp").empty());
}

TEST_F(FacesPass, AnUnreadableRegistryIsKeptAsideAndNoIdIsGivenTwice) {
  test::seed_library(app, {{red}});
  ASSERT_TRUE(run_pass());
  ASSERT_EQ(test::stored_faces(app)[0].person, "p1");

  const fs::path registry = *people_json_path();
  test::write_text(registry, "{\"next\":1,\"people\":[{\"id\":\"p1\"");
  test::seed_library(app, {{pair}, {empty}});
  auto failed = run_pass();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("people.json"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(registry));
  std::vector<std::string> aside;
  for (const auto& name : files_in(registry.parent_path()))
    if (name.starts_with("people.json.corrupt-")) aside.push_back(name);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_text(registry.parent_path() / aside[0]), "{\"next\":1,\"people\":[{\"id\":\"p1\"");
  EXPECT_TRUE(rows_of(test::stored_faces(app), pair).empty()) << "no face row names a person the registry lacks";

  // The next run starts a new registry above the largest id in the table.
  ASSERT_TRUE(run_pass());
  const auto rows = test::stored_faces(app);
  EXPECT_EQ(rows_of(rows, red)[0].person, "p1") << "written rows keep their person";
  std::set<std::string> ids;
  for (const auto& r : rows_of(rows, pair)) ids.insert(r.person);
  EXPECT_EQ(ids, (std::set<std::string>{"p2", "p3"}));
  EXPECT_EQ(read_registry().next, 3u);
}

TEST_F(FacesPass, QuietWithoutModelsOrLibrary) {
  ASSERT_TRUE(run_pass());  // no library table
  EXPECT_FALSE(test::faces_table_exists(app));
  test::seed_library(app, {{red}});
  fs::remove(*data_dir() / "models" / "faces-yunet-sface" / "sface.onnx");
  ASSERT_TRUE(run_pass());
  EXPECT_FALSE(test::faces_table_exists(app));
  EXPECT_TRUE(events().empty());

  // A recogniser without the output this pass reads fails the run.
  test::install_face_models();
  fs::copy_file(test::synthetic_detector(), *data_dir() / "models" / "faces-yunet-sface" / "sface.onnx",
                fs::copy_options::overwrite_existing);
  auto failed = run_pass();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("face recogniser has no input `data`"), std::string::npos) << failed.error();
  EXPECT_TRUE(test::stored_faces(app).empty());
}

}  // namespace
}  // namespace tovimar
