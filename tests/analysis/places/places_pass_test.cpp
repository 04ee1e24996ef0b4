// The places pass end to end: real ffprobe and ffmpeg over files made at test
// time, the library table in a real store, places.json on disk.
#include "analysis/places/places_pass.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/pass_services.hpp"
#include "library/store_access.hpp"
#include "analysis/places/gps_fixtures.hpp"
#include "analysis/places/telemetry_bytes.hpp"
#include "platform/base_dirs.hpp"
#include "analysis/speech/speech_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Copies by iterator range, so zero bytes inside the payload survive; a C-string conversion would
// stop at the first one.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds a DEVC list holding one STRM list. SCAL has to come before GPS5, because the divisors
// must be known when the samples are read. The first two values of a sample are latitude and
// longitude times 10000000, so -338678000 gives -33.8678 and 1512073000 gives 151.2073.
std::string gpmf_payload() {
  using namespace test;
  Bytes samples;
  for (int i = 0; i < 3; ++i) {
    auto one = be32({-338678000, 1512073000, 0, 0, 0});
    samples.insert(samples.end(), one.begin(), one.end());
  }
  return text_of(gpmf_nest("DEVC", gpmf_nest("STRM", concat({gpmf_record("GPSF", 'L', 4, 1, be32({3})),
                                                              gpmf_record("SCAL", 'l', 4, 2, be32({10000000, 10000000})),
                                                              gpmf_record("GPS5", 'l', 20, 3, samples)}))));
}

// Nests the coordinates two bytes fields deep, as field 2 of field 3. Field 1 of the inner message
// holds 1, which marks degrees. The text field comes first, so the reader has to get past a bytes
// field without coordinates before it reaches the right one.
std::string djmd_payload() {
  using namespace test;
  Bytes coordinates = concat({pb_varint_field(1, 1), pb_double_field(2, 22.54), pb_double_field(3, 113.95)});
  return text_of(concat({pb_bytes_field(1, Bytes{'D', 'J', 'I'}), pb_bytes_field(3, pb_bytes_field(2, coordinates))}));
}

class PlacesPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new fixture object, but files on disk outlast it, so leftovers of an
    // earlier test are cleared here.
    test::clear_app_dirs();
    media = test::make_temp_dir("media");
  }

  Status run_pass() {
    // Stays alive for the whole pass, because run_on blocks until the coroutine has finished.
    PassServices services = pass_services(app);
    return test::run_on(app, places_pass_run(services));
  }
  PlacesStore stored() { return app.state().places.load(); }
  // Payloads pile up over all passes of one test, so a later pass that sends nothing leaves the
  // count as it was.
  std::vector<nlohmann::json> events() {
    return shell.payloads_named("places-progress");
  }
  static nlohmann::json progress(std::size_t done, std::size_t total) { return {{"done", done}, {"total", total}}; }

  // Declared before app, which is constructed with it; members are destroyed in reverse order, so
  // the shell also outlives the app.
  HeadlessShell shell;
  App app{shell};
  fs::path media;
};

// Demands an entry even when no position is wanted: an entry without gps means the file was read
// and had none, while a missing entry means there is no answer yet. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void expect_gps(const PlacesStore& store, const fs::path& path, std::optional<GpsPosition> want) {
  SCOPED_TRACE(path.filename().string());
  auto entry = store.automatic.find(path.string());
  ASSERT_NE(entry, store.automatic.end());
  EXPECT_EQ(entry->second.reader, 2u);
  ASSERT_EQ(entry->second.gps.has_value(), want.has_value());
  if (!want) return;
  // 5e-7 degrees of latitude is about 5 cm, which leaves room for rounding but not for a lost
  // sixth decimal.
  EXPECT_NEAR(entry->second.gps->lat, want->lat, 5e-7);
  EXPECT_NEAR(entry->second.gps->lon, want->lon, 5e-7);
}

// Makes one file for each source of a position, plus files that must yield none. It then runs the
// pass three times: on new files, on unchanged files, and after one file has left the library.
TEST_F(PlacesPass, FindsPositionsInPhotosTagsSidecarsAndTelemetry) {
  // Degrees, minutes and seconds as fractions: 40 + 26/60 + 46.02/3600 = 40.446117. The W
  // reference makes the longitude negative.
  const auto photo = test::make_gps_jpeg(media / "photo.jpg", {{{40, 1}, {26, 1}, {4602, 100}}, 'N',
                                                                {{79, 1}, {58, 1}, {5604, 100}}, 'W'});
  // Well-formed GPS tags at 0, 0 count as no position.
  const auto zero = test::make_gps_jpeg(media / "zero.jpg", {{{0, 1}, {0, 1}, {0, 1}}, 'N', {{0, 1}, {0, 1}, {0, 1}}, 'E'});
  const auto plain = test::make_still(media / "plain.png", 32, 24);
  const auto mp4 = test::make_tagged_clip(media / "tagged.mp4", "location", "+35.6895+139.6917+040.000/", false);
  const auto mov = test::make_tagged_clip(media / "apple.mov", "com.apple.quicktime.location.ISO6709",
                                          "+48.8583+002.2945+035.000/", true);
  // Degrees and minutes run together; taken as plain degrees, 3541.37 would be far out of range,
  // and no position is expected.
  const auto minutes = test::make_tagged_clip(media / "minutes.mp4", "location", "+3541.37+13941.50/", false);
  const auto drone = test::make_colour_clip(media / "drone.MP4", {{"red", 1}});
  // The sidecar shares the clip's stem, and its position must be found although the key is spelled
  // longtitude.
  test::write_text(media / "drone.SRT", "1\n00:00:00,000 --> 00:00:01,000\n[latitude: 22.54] [longtitude: 113.95]\n");
  // The subtitle text puts longitude first, so the values must be swapped on reading.
  const auto subtitled = test::make_subtitled_clip(media / "subtitled.mp4", "GPS (113.9452, 22.5361, 18)");
  const auto gopro = test::make_telemetry_clip(media / "gopro.mov", gpmf_payload(), "gpmd");
  const auto dji = test::make_telemetry_clip(media / "dji.mov", djmd_payload(), "djmd");
  const auto plain_clip = test::make_colour_clip(media / "plain.mp4", {{"blue", 1}});

  // Twelve rows but eleven files, since the tagged clip has rows at 0 and 0.5. The last number is
  // a made-up mtime, different for each file.
  test::seed_library(app, {{photo.string(), "image", 0, 11},   {zero.string(), "image", 0, 12},
                           {plain.string(), "image", 0, 13},   {mp4.string(), "clip", 0, 14},
                           {mp4.string(), "clip", 0.5, 14},    {mov.string(), "clip", 0, 15},
                           {minutes.string(), "clip", 0, 16},  {drone.string(), "clip", 0, 17},
                           {subtitled.string(), "clip", 0, 18}, {gopro.string(), "clip", 0, 19},
                           {dji.string(), "clip", 0, 20},      {plain_clip.string(), "clip", 0, 21}});
  // Set before the pass to prove that the pass keeps both: one path has no library row, the other
  // belongs to a clip without a position of its own.
  ASSERT_TRUE(set_manual_place(app.state().places, {"/not/in/library.mov", plain_clip.string()}, 1, 2));

  ASSERT_TRUE(run_pass());
  const PlacesStore store = stored();
  EXPECT_EQ(store.automatic.size(), 11u);
  expect_gps(store, photo, GpsPosition{40.446116666666667, -79.982233333333333});
  expect_gps(store, zero, std::nullopt);
  expect_gps(store, plain, std::nullopt);
  expect_gps(store, mp4, GpsPosition{35.6895, 139.6917});
  expect_gps(store, mov, GpsPosition{48.8583, 2.2945});
  expect_gps(store, minutes, std::nullopt);
  expect_gps(store, drone, GpsPosition{22.54, 113.95});
  expect_gps(store, subtitled, GpsPosition{22.5361, 113.9452});
  expect_gps(store, gopro, GpsPosition{-33.8678, 151.2073});
  expect_gps(store, dji, GpsPosition{22.54, 113.95});
  expect_gps(store, plain_clip, std::nullopt);
  // The entry carries the mtime of the library row, not that of the file on disk.
  EXPECT_EQ(store.automatic.at(mp4.string()).mtime, 14);
  EXPECT_EQ(store.manual.size(), 2u) << "manual entries stay";
  // The total counts files, not rows, and eleven files fit in one chunk, so there is one event.
  EXPECT_EQ(events(), (std::vector<nlohmann::json>{progress(11, 11)}));

  // Nothing changed: nothing is read, no event.
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(stored(), store);

  // The place list: manual wins, located files named.
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn);
  auto listed = test::run_on(app, list_places_named(*conn, app.state().places));
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, PlaceRecord> by_path;
  for (auto& r : *listed) by_path[r.path] = r;
  // Seven files with an automatic position plus the clip placed by hand. The manual path outside
  // the library is not listed, and files without a position are left out.
  EXPECT_EQ(by_path.size(), 8u);
  EXPECT_TRUE(by_path.at(plain_clip.string()).manual);
  ASSERT_TRUE(by_path.at(mp4.string()).place);
  EXPECT_EQ(by_path.at(mp4.string()).place->city, "Tokyo");
  EXPECT_EQ(by_path.at(gopro.string()).place->country, "Australia");

  // A file that left the library loses its automatic entry; manual ones stay.
  auto library = conn->store->open_table("library");
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->delete_rows(where_eq("path", plain_clip.string())));
  ASSERT_TRUE(run_pass());
  EXPECT_FALSE(stored().automatic.contains(plain_clip.string()));
  EXPECT_EQ(stored().manual.size(), 2u);
  EXPECT_EQ(events().size(), 1u);
}

// A tool that cannot run is no answer, so the clip gets no entry and the next pass tries it again.
// The sidecar holds a position too, yet it is not recorded while ffprobe is missing; once the
// tools are back, the clip's own tag wins over it.
TEST_F(PlacesPass, MissingFfprobeRecordsNothingForVideos) {
  const auto clip = test::make_tagged_clip(media / "tagged.mp4", "location", "+35.6895+139.6917/", false);
  test::write_text(media / "tagged.SRT", "[latitude: 22.54] [longitude: 113.95]\n");
  const auto photo = test::make_still(media / "photo.jpg", 32, 24);
  test::seed_library(app, {{clip.string(), "clip", 0, 1}, {photo.string(), "image", 0, 2}});

  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string original = std::getenv("PATH");
  const fs::path empty = test::make_temp_dir("no-tools");
  ::setenv("PATH", empty.c_str(), 1);
  auto outcome = run_pass();
  ::setenv("PATH", original.c_str(), 1);
  // Checked only after PATH is restored: a failed ASSERT returns at once and would leave later
  // tests without their tools.
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(stored().automatic.contains(clip.string())) << "no answer about the video: read again later";
  EXPECT_TRUE(stored().automatic.contains(photo.string()));
  // The unanswered clip still counts as done in the progress.
  EXPECT_EQ(events(), (std::vector<nlohmann::json>{progress(2, 2)}));

  ASSERT_TRUE(run_pass());
  expect_gps(stored(), clip, GpsPosition{35.6895, 139.6917});
  // Only the clip is read this time; the photo already has its entry, though without a position.
  EXPECT_EQ(events().back(), progress(1, 1));
}

// The 600 files split into 256, 256 and 88, with one event after each chunk. None of them exists
// on disk, yet each gets an entry, unlike a video whose tool could not run.
TEST_F(PlacesPass, ReadsInChunksOf256) {
  std::vector<test::SeedRow> rows;
  for (int i = 0; i < 600; ++i) rows.push_back({(media / ("missing-" + std::to_string(i) + ".jpg")).string(), "image", 0, 1});
  test::seed_library(app, rows);
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(events(), (std::vector<nlohmann::json>{progress(256, 600), progress(512, 600), progress(600, 600)}));
  EXPECT_EQ(stored().automatic.size(), 600u);
}

TEST_F(PlacesPass, DamagedPlacesFileIsKeptAside) {
  const auto photo = test::make_gps_jpeg(media / "photo.jpg", {{{40, 1}, {26, 1}, {4602, 100}}, 'N',
                                                                {{79, 1}, {58, 1}, {5604, 100}}, 'W'});
  test::seed_library(app, {{photo.string(), "image", 0, 1}});
  const fs::path file = *data_dir() / "places.json";
  // Cut off after the comma, so it does not parse as JSON, but the text still holds a manual place
  // worth keeping.
  test::write_text(file, R"({"manual":{"/v/a.mov":[1,2]},)");
  ASSERT_TRUE(run_pass());
  expect_gps(stored(), photo, GpsPosition{40.446116666666667, -79.982233333333333});
  int aside = 0;
  for (const auto& e : fs::directory_iterator(*data_dir()))
    if (e.path().filename().string().starts_with("places.json.corrupt-")) {
      ++aside;
      // The copy must match byte for byte, so the manual place can still be recovered by hand.
      EXPECT_EQ(test::read_text(e.path()), R"({"manual":{"/v/a.mov":[1,2]},)");
    }
  EXPECT_EQ(aside, 1);
}

// Without a library table no file belongs to the library, so automatic entries go. The same path
// sits in both maps to show that its manual place stays.
TEST_F(PlacesPass, NoLibraryTableDropsAutomaticEntries) {
  PlacesStore store;
  store.automatic["/v/a.mov"] = AutoEntry{1, GpsPosition{1, 2}, 2};
  store.manual["/v/a.mov"] = GpsPosition{3, 4};
  ASSERT_TRUE(app.state().places.save(store));
  ASSERT_TRUE(run_pass());
  EXPECT_TRUE(stored().automatic.empty());
  EXPECT_EQ(stored().manual.size(), 1u);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tovimar
