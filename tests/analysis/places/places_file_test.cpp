// places.json: strict reading, compact writing, atomic saves that keep a
// damaged file aside, and the place list built from it.
#include "analysis/places/places_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "analysis/places/place_list.hpp"
#include "analysis/places/places_pass.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

TEST(PlacesFileText, ReadsWhatItWrites) {
  PlacesStore store;
  // The values are the file's modification time, the position found, if any, and the number of the
  // reader that looked. An entry without a position is stored as well, as it records that the file
  // was already searched.
  store.automatic["/v/a.mov"] = AutoEntry{12.5, GpsPosition{48.8584, 2.2945}, 2};
  store.automatic["/v/b.jpg"] = AutoEntry{3, std::nullopt, 2};
  store.manual["/v/c \"q\".mov"] = GpsPosition{-33.8678, 151.2073};
  const std::string text = places_json(store);
  // The text is compared exactly: the automatic part comes first, there are no spaces, whole
  // mtimes keep a decimal (3 becomes 3.0), and quotes in a path are escaped.
  EXPECT_EQ(text,
            R"({"auto":{"/v/a.mov":{"mtime":12.5,"gps":[48.8584,2.2945],"reader":2},)"
            R"("/v/b.jpg":{"mtime":3.0,"gps":null,"reader":2}},"manual":{"/v/c \"q\".mov":[-33.8678,151.2073]}})");
  auto back = parse_places(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, store);

  PlacesStore odd;
  // JSON has no form for NaN, so the writer puts null in its place.
  odd.automatic["/x"] = AutoEntry{NAN, std::nullopt, 2};
  EXPECT_EQ(places_json(odd), R"({"auto":{"/x":{"mtime":null,"gps":null,"reader":2}},"manual":{}})");
}

TEST(PlacesFileText, StrictReading) {
  // One bad entry refuses the whole text, so a file is never read in part. Unknown keys in the
  // root are passed over. A repeated path is settled by the later value, but a repeated field name
  // is refused. `reader` must fit an unsigned 32-bit integer: 4294967296 is one past the largest.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"( {"auto":{},"manual":{},"other":[1]} )", true},
      {R"({"auto":{"/a":{"mtime":1}}})", true},  // no gps, reader 0
      {R"({"manual":{"/a":[1,2],"/a":[3,4]}})", true},  // a path twice: the later wins
      {R"({"auto":{"/a":{"gps":[1,2]}}})", false},  // no mtime
      {R"({"auto":{"/a":{"mtime":null}}})", false},
      {R"({"auto":{"/a":{"mtime":1,"mtime":2}}})", false},  // a key twice in an entry
      {R"({"auto":{},"auto":{}})", false},  // a key twice in the root
      {R"({"manual":{"/a":[1,2,3]}})", false},
      {R"({"manual":{"/a":["1",2]}})", false},
      {R"({"auto":{"/a":{"mtime":1,"reader":-1}}})", false},
      {R"({"auto":{"/a":{"mtime":1,"reader":4294967296}}})", false},
      {R"({"auto":{"/a":{"mtime":1,"reader":1.5}}})", false},
      {R"({"auto":[]})", false},
      {R"([])", false},
      {R"({} {})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_places(c.text).has_value(), c.ok) << c.text;

  auto dup = parse_places(R"({"manual":{"/a":[1,2],"/a":[3,4]},"auto":{"/b":{"mtime":1}}})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->manual.at("/a"), (GpsPosition{3, 4}));
  // An entry without a reader number counts as reader 0, which the pass treats as older than the
  // current one.
  EXPECT_EQ(dup->automatic.at("/b").reader, 0u);
}

// The file object gets its path through a callback because it is constructed before SetUp fills in
// `dir`; a path taken at construction would be built from an empty folder name.
class PlacesFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override { dir = test::make_temp_dir("places"); }
  fs::path file() const { return dir / "places.json"; }
  // Sorted, as a directory is listed in no particular order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
  PlacesFile places{[this] { return std::optional<fs::path>(file()); }};
};

TEST_F(PlacesFileOnDisk, DamagedFileReadsEmptyAndIsKeptAsideOnSave) {
  // Valid JSON, but a position with three numbers, so the strict reader refuses it.
  test::write_text(file(), R"({"manual":{"/v/a.mov":[48.8584,2.2945,1]}})");
  EXPECT_EQ(places.load(), PlacesStore{});
  // Damaged content can be read but not understood, so a change may start from an empty store.
  // This differs from a file that cannot be read at all, where the call fails.
  auto loaded = places.load_for_change();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, PlacesStore{});

  PlacesStore store;
  store.manual["/v/b.mov"] = GpsPosition{1, 2};
  ASSERT_TRUE(places.save(store));
  auto files = names();
  // The new file and the one kept aside. The plain name sorts first because the other one begins
  // with it.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "places.json");
  EXPECT_TRUE(files[1].starts_with("places.json.corrupt-")) << files[1];
  // The damaged bytes are kept unchanged, so a place that was in them can still be recovered by
  // hand.
  EXPECT_EQ(test::read_text(dir / files[1]), R"({"manual":{"/v/a.mov":[48.8584,2.2945,1]}})");
  EXPECT_EQ(places.load(), store);
}

TEST_F(PlacesFileOnDisk, UnreadableFileIsNeverReplaced) {
  if (::geteuid() == 0) {
    // root reads every file: make the path a folder instead, which cannot be read as a file.
    fs::create_directories(file());
  } else {
    test::write_text(file(), "{}");
    fs::permissions(file(), fs::perms::none);
  }
  // Here the content is unknown, so starting from an empty store would lose the places already
  // saved. The load fails, and the edit below fails with it.
  EXPECT_FALSE(places.load_for_change());
  EXPECT_FALSE(set_manual_place(places, {"/v/a.mov"}, 1, 2));
}

TEST_F(PlacesFileOnDisk, ManualEdits) {
  // Longitudes of any finite size are wrapped: 540 gives 720 mod 360 - 180 = -180, and -190 gives
  // 350 - 180 = 170. Infinity and NaN have no wrapped value and are refused, as is a latitude that
  // is NaN or beyond 90.
  struct Case {
    double lat, lon;
    std::optional<double> stored_lon;  // none: "Invalid location."
  } cases[] = {
      {10, 190, -170}, {10, -180, -180}, {10, 180, -180}, {10, 540, -180}, {10, -190, 170},
      {90, 0, 0},      {-90, 1, 1},      {90.0001, 0, std::nullopt},       {NAN, 0, std::nullopt},
      {10, INFINITY, std::nullopt},      {10, NAN, std::nullopt},
  };
  for (const auto& c : cases) {
    auto set = set_manual_place(places, {"/v/a.mov"}, c.lat, c.lon);
    if (!c.stored_lon) {
      ASSERT_FALSE(set) << c.lat << "," << c.lon;
      EXPECT_EQ(set.error(), "Invalid location.");
      continue;
    }
    ASSERT_TRUE(set) << set.error();
    // Read back through the file, so this checks what was saved and not just the answer. Each
    // accepted case replaces the one before it.
    auto manual = places.load().manual.at("/v/a.mov");
    EXPECT_EQ(manual.lat, c.lat);
    EXPECT_EQ(manual.lon, *c.stored_lon) << c.lon;
  }

  ASSERT_TRUE(set_manual_place(places, {"/v/a.mov", "/v/b.mov"}, 1, 2));
  // An empty path list succeeds without adding anything, and clearing a path that has no place
  // succeeds too. What remains below is the place of b.mov.
  ASSERT_TRUE(set_manual_place(places, {}, 5, 5));
  ASSERT_TRUE(clear_manual_place(places, {"/v/a.mov", "/v/none.mov"}));
  auto store = places.load();
  EXPECT_EQ(store.manual.size(), 1u);
  EXPECT_EQ(store.manual.at("/v/b.mov"), (GpsPosition{1, 2}));
}

TEST(PlaceList, RecordsOfLibraryFiles) {
  // Maps a path to its kind and modification time.
  LibraryFiles files{{"/v/a.mov", {"clip", 1}}, {"/v/b.jpg", {"image", 1}}, {"/v/c.mov", {"clip", 1}},
                     {"/v/far.mov", {"clip", 1}}};
  PlacesStore store;
  store.manual["/v/a.mov"] = GpsPosition{48.8584, 2.2945};
  // a.mov has both kinds of position, and the manual one must win.
  store.automatic["/v/a.mov"] = AutoEntry{1, GpsPosition{10, 10}, 2};
  store.automatic["/v/b.jpg"] = AutoEntry{1, GpsPosition{35.6895, 139.6917}, 2};
  store.automatic["/v/c.mov"] = AutoEntry{1, std::nullopt, 2};
  store.automatic["/v/far.mov"] = AutoEntry{1, GpsPosition{-50, -140}, 2};  // open ocean
  store.manual["/elsewhere.mov"] = GpsPosition{1, 1};

  auto records = place_list(files, store);
  // c.mov has an entry without a position, and elsewhere.mov is not a library file, so neither is
  // listed. The remaining three come in path order.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].path, "/v/a.mov");
  EXPECT_TRUE(records[0].manual);
  EXPECT_EQ(records[0].lat, 48.8584);
  EXPECT_EQ(records[0].lon, 2.2945);
  ASSERT_TRUE(records[0].place);
  EXPECT_EQ(records[0].place->city, "Paris");
  EXPECT_EQ(records[1].path, "/v/b.jpg");
  EXPECT_FALSE(records[1].manual);
  EXPECT_EQ(records[2].path, "/v/far.mov");
  EXPECT_FALSE(records[2].place);

  // A file without a known place is written with null, so the key is there in both cases.
  const auto json = place_records_json({records[0], records[2]});
  EXPECT_EQ(json.dump(), R"([{"path":"/v/a.mov","lat":48.8584,"lon":2.2945,"manual":true,)"
                         R"("place":{"city":"Paris","region":"","country":"France"}},)"
                         R"({"path":"/v/far.mov","lat":-50.0,"lon":-140.0,"manual":false,"place":null}])");
}

TEST(PlacesPassChoice, WhatIsReadAgain) {
  // The stored mtime is 10 throughout. A difference of 0.5 still counts as the same file, while
  // 10.6 means that it changed and must be read again.
  LibraryFiles files{{"/new", {"clip", 10}},        {"/same", {"clip", 10}},     {"/moved-half", {"clip", 10.5}},
                     {"/moved-more", {"clip", 10.6}}, {"/old-none", {"clip", 10}}, {"/old-none-1", {"clip", 10}},
                     {"/v2-none", {"clip", 10}},     {"/old-gps", {"clip", 10}}};
  PlacesStore store;
  store.automatic["/same"] = AutoEntry{10, GpsPosition{1, 1}, 2};
  store.automatic["/moved-half"] = AutoEntry{10, GpsPosition{1, 1}, 2};
  store.automatic["/moved-more"] = AutoEntry{10, GpsPosition{1, 1}, 2};
  // Entries without a position are read again when an older reader made them, as the current one
  // may find more. The same result from reader 2 is final, and a position that was found is kept
  // whichever reader found it.
  store.automatic["/old-none"] = AutoEntry{10, std::nullopt, 0};
  store.automatic["/old-none-1"] = AutoEntry{10, std::nullopt, 1};
  store.automatic["/v2-none"] = AutoEntry{10, std::nullopt, 2};
  store.automatic["/old-gps"] = AutoEntry{10, GpsPosition{1, 1}, 0};
  store.automatic["/gone"] = AutoEntry{10, GpsPosition{1, 1}, 2};
  store.manual["/gone"] = GpsPosition{2, 2};

  // Returns whether anything was removed, so the second call below gives false. Only automatic
  // entries of files that left the library go: they can be read again from the file, while a
  // manual place could not be.
  EXPECT_TRUE(prune_places(store, files));
  EXPECT_FALSE(store.automatic.contains("/gone"));
  EXPECT_TRUE(store.manual.contains("/gone"));
  EXPECT_FALSE(prune_places(store, files));

  std::vector<std::string> read;
  for (const auto& t : places_to_read(files, store)) read.push_back(t.path);
  // The answer is in path order, not in the order in which the files were listed.
  EXPECT_EQ(read, (std::vector<std::string>{"/moved-more", "/new", "/old-none", "/old-none-1"}));
}

// Longitudes wrap into [-180, 180); one already there is kept to the last bit.
TEST(ManualPlace, LongitudeWrapsIntoRangeAndKeepsInRangeValues) {
  // 725.5 gives 905.5 mod 360 - 180 = 5.5. The comparison is exact on purpose: adding and
  // subtracting 180 can change the last bit of a value such as 2.2945, so a longitude already in
  // range has to come back untouched.
  const std::pair<double, double> cases[] = {{2.2945, 2.2945}, {-179.99, -179.99}, {-180, -180}, {180, -180},
                                             {190, -170},      {-190, 170},        {540, -180},  {725.5, 5.5}};
  for (auto [given, wrapped] : cases) EXPECT_EQ(normalize_longitude(given), wrapped) << given;
}

}  // namespace
}  // namespace tovimar
