// The place commands through the command table: the list, manual places set
// and cleared, and what a failed write answers.
#include <gtest/gtest.h>

#include "analysis/places/places_file.hpp"
#include "app/dispatcher.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "analysis/speech/speech_fixture.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `shell` comes before `app` because the app is built on it and must be destroyed first.
class PlaceCommands : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }

  // For commands that should succeed. A refusal is recorded as a failure and answered with null,
  // so the test goes on; tests that expect a refusal use call_command directly.
  json call(std::string_view name, json args = json::object()) {
    auto answer = call_command(app, name, std::move(args));
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
    return answer ? *answer : json();
  }
  // Gives access by path, whatever the order of the list. Looking up an absent path in the result
  // yields null instead of failing, which is why the tests check the number of records first.
  std::map<std::string, json> by_path(const json& list) {
    std::map<std::string, json> out;
    for (const auto& r : list) out[r["path"].get<std::string>()] = r;
    return out;
  }

  HeadlessShell shell;
  App app{shell};
};

TEST_F(PlaceCommands, StoredCoordinatesBecomePlaceRecords) {
  // Two frames of tokyo.mov must still give one record, as places belong to files and not to
  // frames.
  test::seed_library(app, {{"/v/tokyo.mov", "clip", 0, 1}, {"/v/tokyo.mov", "clip", 1, 1},
                           {"/v/nowhere.mov", "clip", 0, 1}, {"/v/none.mov", "clip", 0, 1}});
  PlacesStore store;
  store.automatic["/v/tokyo.mov"] = AutoEntry{1, GpsPosition{35.6895, 139.6917}, 2};
  // A position with no known place nearby. The file stays in the list, with null as its place.
  store.automatic["/v/nowhere.mov"] = AutoEntry{1, GpsPosition{-50, -140}, 2};
  store.automatic["/v/none.mov"] = AutoEntry{1, std::nullopt, 2};
  store.manual["/v/outside.mov"] = GpsPosition{1, 1};
  ASSERT_TRUE(app.state().places.save(store));

  json list = call("list_places");
  // Four files are known but two records come back: none.mov has no position, and outside.mov has
  // one but is not in the library.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  auto records = by_path(list);
  EXPECT_EQ(records["/v/tokyo.mov"], json::parse(R"({"path":"/v/tokyo.mov","lat":35.6895,"lon":139.6917,
      "manual":false,"place":{"city":"Tokyo","region":"","country":"Japan"}})"));
  EXPECT_EQ(records["/v/nowhere.mov"]["place"], nullptr);
}

TEST_F(PlaceCommands, SetAndClearRoundTrip) {
  test::seed_library(app, {{"/v/a.mov", "clip", 0, 1}, {"/v/b.mov", "clip", 0, 1}});
  PlacesStore store;
  store.automatic["/v/a.mov"] = AutoEntry{1, GpsPosition{35.6895, 139.6917}, 2};
  ASSERT_TRUE(app.state().places.save(store));

  // Longitudes are wrapped before they are stored: 190 becomes (190 + 180) mod 360 - 180 = -170,
  // and 180 becomes -180, so the two names of that meridian end up as one value. Latitudes are
  // kept as given, up to and including 90.
  struct Case {
    double lat, lon, stored_lon;
  } cases[] = {{48.8584, 2.2945, 2.2945}, {10, 190, -170}, {10, -180, -180}, {10, 180, -180}, {90, 0, 0}};
  for (const auto& c : cases) {
    auto records = by_path(call("set_place", {{"paths", {"/v/a.mov", "/v/b.mov"}}, {"lat", c.lat}, {"lon", c.lon}}));
    ASSERT_EQ(records.size(), 2u);
    for (const auto& path : {"/v/a.mov", "/v/b.mov"}) {
      EXPECT_EQ(records[path]["manual"], true);
      EXPECT_EQ(records[path]["lat"], c.lat);
      // (lon + 180) mod 360 - 180 may move the last bit (2.2945 comes back as 2.2944999999999993).
      EXPECT_DOUBLE_EQ(records[path]["lon"].get<double>(), c.stored_lon) << c.lon;
    }
  }
  // Latitude is not wrapped: a value just past either end is refused.
  for (double lat : {90.0001, -91.0}) {
    auto refused = call_command(app, "set_place", {{"paths", {"/v/a.mov"}}, {"lat", lat}, {"lon", 0}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid location.");
  }
  auto wrong_type = call_command(app, "set_place", {{"paths", {"/v/a.mov"}}, {"lat", "north"}, {"lon", 0}});
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(wrong_type.error().starts_with("invalid args `lat` for command `set_place`")) << wrong_type.error();
  // The last accepted case is still stored, so none of the refused calls changed the file.
  EXPECT_EQ(app.state().places.load().manual.at("/v/a.mov"), (GpsPosition{90, 0}));

  // Clearing restores the GPS position; a file without one drops out.
  auto records = by_path(call("clear_place", {{"paths", {"/v/a.mov", "/v/b.mov", "/v/never.mov"}}}));
  // b.mov has no automatic entry to fall back on, and never.mov had no manual place to clear,
  // which is no error.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records["/v/a.mov"]["manual"], false);
  EXPECT_EQ(records["/v/a.mov"]["lat"], 35.6895);
  // An empty path list changes nothing and still answers the current list, here the one record of
  // a.mov.
  EXPECT_EQ(call("set_place", {{"paths", json::array()}, {"lat", 1}, {"lon", 1}}).size(), 1u);
  EXPECT_TRUE(app.state().places.load().manual.empty());
}

TEST_F(PlaceCommands, FailedWriteIsAnsweredAndNothingShown) {
  test::seed_library(app, {{"/v/a.mov", "clip", 0, 1}});
  const fs::path data = *data_dir();
  // The file's folder cannot take the new file: the write fails.
  fs::create_directories(data / "places.json");
  auto refused = call_command(app, "set_place", {{"paths", {"/v/a.mov"}}, {"lat", 1}, {"lon", 2}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  // The blocking folder is removed so that the list below can be read normally. It is empty
  // because a.mov has no position of its own, which shows that the refused place was not kept in
  // memory either.
  fs::remove_all(data / "places.json");
  EXPECT_TRUE(call("list_places").empty());
}

}  // namespace
}  // namespace tovimar
