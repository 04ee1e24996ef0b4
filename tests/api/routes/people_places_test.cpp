// GET /v1/people, /v1/people/{id}/clips and /v1/places over loopback HTTP,
// on a seeded `faces` table, people.json and a manually placed library item.
#include <gtest/gtest.h>

#include "analysis/faces/registry.hpp"
#include "analysis/places/place_list.hpp"
#include "support/api_fixture.hpp"
#include "support/library_fixtures.hpp"

namespace tovimar::test {
namespace {

using nlohmann::json;

FaceRow face(const std::string& person, const std::string& path, double t) {
  std::vector<float> v(128, 0.0f);
  v[0] = 1;
  return FaceRow{FrameRow{path, "n", "clip", "/m", 1, t, path + "@" + std::to_string(t)}, person, "c.jpg", v, 0.9};
}

TEST_F(ApiRoutes, PeopleAndPlacesAreListedAsTheirServicesAnswer) {
  // Nothing found yet: empty lists, and an unknown person is not found.
  EXPECT_EQ(call("GET", "/v1/people").body, R"({"people":[]})");
  EXPECT_EQ(call("GET", "/v1/places").body, R"({"places":[]})");
  EXPECT_EQ(call("GET", "/v1/people/p9/clips").status, 404);

  // p1 and p2 tie on clips and faces: registry order. p3 has one face and no name.
  ASSERT_TRUE(write_registry(Registry{4,
                                      {Person{"p1", "Ann", {1, 0}, 2, "a.jpg", 0.5f},
                                       Person{"p2", "", {0, 1}, 2, "b.jpg", 0.8f},
                                       Person{"p3", "", {0, 1}, 1, "c.jpg", 0.1f},
                                       Person{"p 4", "Bo", {0, 1}, 3, "d.jpg", 0.1f}}}));
  seed_faces(app(), {face("p1", "/m/a.mp4", 1), face("p1", "/m/b.mp4", 2), face("p2", "/m/c.mp4", 0),
                     face("p2", "/m/d.mp4", 30), face("p3", "/m/a.mp4", 5), face("p 4", "/m/e.mp4", 1),
                     face("p 4", "/m/e.mp4", 9), face("p 4", "/m/f.mp4", 3)});
  auto people = call("GET", "/v1/people");
  EXPECT_EQ(people.status, 200);
  EXPECT_EQ(people.content_type, "application/json");
  EXPECT_EQ(people.body,
            R"({"people":[{"clips":2,"cover":"d.jpg","faces":3,"id":"p 4","name":"Bo"},)"
            R"({"clips":2,"cover":"a.jpg","faces":2,"id":"p1","name":"Ann"},)"
            R"({"clips":2,"cover":"b.jpg","faces":2,"id":"p2","name":""}]})");

  // The one-face person still has its clip; the id is taken percent-decoded; one clip per face row.
  auto alone = call("GET", "/v1/people/p3/clips").json();
  ASSERT_EQ(alone["results"].size(), 1u);
  EXPECT_EQ(alone["results"][0]["path"], "/m/a.mp4");
  auto spaced = call("GET", "/v1/people/p%204/clips").json();
  EXPECT_EQ(spaced["results"].size(), 3u) << spaced.dump();
  EXPECT_EQ(call("GET", "/v1/people/%FF/clips").status, 400);

  // A library item placed by hand.
  append_library_rows(app(), {LibraryRow{"v1", "/m/a.mp4", "a.mp4", "clip", 0, 4.0, "/t/a.jpg", "/m", 1, {1, 0, 0}}}, 3);
  ASSERT_TRUE(set_manual_place(app().state().places, {"/m/a.mp4"}, 48.8583, 2.2945));
  auto places = call("GET", "/v1/places");
  EXPECT_EQ(places.status, 200);
  auto listed = places.json()["places"];
  ASSERT_EQ(listed.size(), 1u) << places.body;
  EXPECT_EQ(listed[0]["path"], "/m/a.mp4");
  EXPECT_EQ(listed[0]["manual"], true);
  EXPECT_DOUBLE_EQ(listed[0]["lat"].get<double>(), 48.8583);
  EXPECT_TRUE(listed[0]["place"].is_null() || listed[0]["place"].is_object());
  EXPECT_EQ(places.body.find(R"({"places":[{"lat":48.8583,"lon":2.2945,"manual":true,"path":"/m/a.mp4","place":)"), 0u)
      << places.body;
}

}  // namespace
}  // namespace tovimar::test
