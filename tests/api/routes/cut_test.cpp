// The script-to-draft cut: the draft it builds from search answers, its
// refusals, and the route over loopback HTTP.
#include <map>

#include "api/routes/cut.hpp"
#include "support/api_fixture.hpp"

namespace tovimar {
namespace {

using json = nlohmann::json;
using test::ApiRoutes;
using api::CutBody;

// A hit whose path follows from its id. The id is moved first, so the path is built from s.id and
// not from the emptied argument.
Shot moment(std::string id, double start, double end) {
  Shot s;
  s.id = std::move(id);
  s.path = "/m/" + s.id + ".mp4";
  s.start = start;
  s.end = end;
  s.score = 0.5f;
  s.kind = "clip";
  return s;
}

// Search services answering from a table: phrase -> hits, or an error text.
struct FakeSearch {
  std::vector<std::string> phrases;
  std::map<std::string, Result<std::vector<Shot>>> answers;

  // Copies the phrases and answers into the functions, so changing the fake later does not touch
  // services already made.
  LibrarySearchServices services() const {
    LibrarySearchServices s;
    s.expand = [p = phrases](std::string) -> boost::asio::awaitable<std::vector<std::string>> { co_return p; };
    s.vector_search = [a = answers](std::string phrase, std::uint64_t top_k)
        -> boost::asio::awaitable<Result<std::vector<Shot>>> {
      // The cut asks for six hits a phrase, though it keeps at most three as picks.
      EXPECT_EQ(top_k, 6u);
      auto it = a.find(phrase);
      // A phrase missing from the table is a successful search with no hits, not an error.
      co_return it == a.end() ? Result<std::vector<Shot>>(std::vector<Shot>{}) : it->second;
    };
    return s;
  }
};

// Runs the coroutine to its end on this thread: run() returns once no work is left, so the future
// is ready for get(), which also passes on an exception.
std::expected<json, ApiError> cut(const FakeSearch& search, CutBody body) {
  boost::asio::io_context io;
  // A named object keeps the functions, and the tables they hold, alive until the coroutine has
  // finished.
  auto services = search.services();
  auto f = boost::asio::co_spawn(io, api::make_cut(services, std::move(body)), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(Cut, BuildsTheDraftFromTheSearches) {
  FakeSearch s;
  // Each phrase becomes one scene, in this order. The last has no entry in the table and so gives
  // a scene without picks.
  s.phrases = {"beach", "dog", "sunset", "nothing"};
  // Five hits, of which "a" runs 15 s and "b" 4 s: one is longer than the default clip and one
  // shorter.
  s.answers["beach"] = std::vector<Shot>{moment("a", 10, 25), moment("b", 10, 14), moment("c", 0, 1),
                                         moment("d", 0, 1), moment("e", 0, 1)};
  // "a" heads this list and the next one too, which makes the choice of an unused moment visible.
  s.answers["dog"] = std::vector<Shot>{moment("a", 10, 25), moment("f", 1, 9)};
  s.answers["sunset"] = std::vector<Shot>{moment("a", 10, 25)};
  auto r = cut(s, CutBody{"  a script  ", std::nullopt, std::nullopt});
  ASSERT_TRUE(r) << r.error().message;
  const json& scenes = (*r)["draft"]["scenes"];
  ASSERT_EQ(scenes.size(), 4u);
  EXPECT_EQ((*r)["draft"]["aspect"], "16:9");
  EXPECT_EQ(scenes[0]["picks"].size(), 3u);  // the first three of five
  EXPECT_EQ(scenes[0]["picks"][0]["end"], 16.0);  // 15 s cut to the default 6 s
  EXPECT_EQ(scenes[0]["picks"][1]["end"], 14.0);
  EXPECT_EQ(scenes[0]["chosen"], 0);
  EXPECT_EQ(scenes[1]["chosen"], 1);  // "a" is taken: the next unused moment
  EXPECT_EQ(scenes[2]["chosen"], 0);  // every pick used: the first, repeated
  EXPECT_EQ(scenes[3]["picks"], json::array());
  EXPECT_EQ((*r)["empty_scenes"], json::array({"nothing"}));
  // 6 (a) + 6 (f, 8 s cut to 6) + 6 (a again)
  EXPECT_EQ((*r)["total_seconds"], 18.0);
  // The members come out sorted by name, so the text begins with the draft and its aspect.
  EXPECT_EQ(r->dump().find("{\"draft\":{\"aspect\""), 0u);

  // Another clip length; 0 or less shortens nothing; no phrase means the script itself.
  s.phrases = {};
  s.answers["a script"] = std::vector<Shot>{moment("x", 1, 9)};
  auto shorter = cut(s, CutBody{"a script", "9:16", 2.5});
  ASSERT_TRUE(shorter);
  EXPECT_EQ((*shorter)["draft"]["scenes"][0]["line"], "a script");
  // The clip starts at 1 and is held to 2.5 s, so it ends at 3.5.
  EXPECT_EQ((*shorter)["draft"]["scenes"][0]["picks"][0]["end"], 3.5);
  EXPECT_EQ((*shorter)["draft"]["aspect"], "9:16");
  auto whole = cut(s, CutBody{"a script", std::nullopt, 0.0});
  // Uncut, the moment runs from 1 to 9.
  EXPECT_EQ((*whole)["total_seconds"], 8.0);
}

TEST(Cut, Refusals) {
  // The fakes are built from one another by copy, each changing an answer or two. In none, the
  // first phrase finds no index; this is the one search failure that refuses the whole cut.
  FakeSearch none;
  none.phrases = {"one", "two"};
  none.answers["one"] = std::unexpected(Error("not_indexed", "library table: 尚未建立索引"));
  FakeSearch rebuild = none;
  rebuild.answers["one"] = std::vector<Shot>{moment("a", 0, 1)};
  rebuild.answers["two"] = std::unexpected(Error("reindex_required", "维度不符，请重建索引"));
  FakeSearch broken = none;
  broken.answers["one"] = std::unexpected(std::string("disk error"));
  broken.answers["two"] = std::unexpected(std::string("disk error 2"));
  FakeSearch half = broken;
  half.answers["two"] = std::vector<Shot>{moment("a", 0, 1)};

  // The cases refer to the fakes without copying them, so the fakes have to stay in scope for as
  // long as the table is used.
  struct Case {
    const char* name;
    const FakeSearch& search;
    CutBody body;
    int status;
    std::string code, message;
  } cases[] = {
      {"blank script, bad aspect", none, {" \n\u3000", "4:3", std::nullopt}, 400, "bad_request", "Script is empty."},
      {"aspect", none, {"x", " 16:9", std::nullopt}, 400, "bad_request", "aspect must be 16:9, 9:16 or 1:1"},
      {"nothing indexed", none, {"x", std::nullopt, std::nullopt}, 409, "not_indexed",
       "Nothing is indexed yet. Add a folder first (tovimar_add_folder)."},
  };
  // The first row is wrong in two ways and gets the script's message, so the script is checked
  // before the aspect; the wide space U+3000 counts as blank. The second shows that the aspect is
  // not trimmed.
  for (const auto& c : cases) {
    auto r = cut(c.search, c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // Any other failure only empties its scene: a later phrase finding no index,
  // an index the model no longer fits, every search failing.
  FakeSearch late = rebuild;
  late.answers["two"] = std::unexpected(Error("not_indexed", "library table: 尚未建立索引"));
  FakeSearch stale = rebuild;
  stale.answers["one"] = std::unexpected(Error("reindex_required", "维度不符，请重建索引"));
  // Here the cut succeeds, and a failed phrase shows merely in empty_scenes and in the seconds it
  // does not add. A found moment runs from 0 to 1 and so adds 1.0.
  struct Absorbed {
    const char* name;
    const FakeSearch& search;
    json empty_scenes;
    double total_seconds;
  } absorbed[] = {
      {"one of two failing", half, {"one"}, 1.0},
      {"a later phrase finding no index", late, {"two"}, 1.0},
      {"the model changed", stale, {"one", "two"}, 0.0},
      {"every search failed", broken, {"one", "two"}, 0.0},
  };
  for (const auto& c : absorbed) {
    auto r = cut(c.search, CutBody{"x", std::nullopt, std::nullopt});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ((*r)["empty_scenes"], c.empty_scenes) << c.name;
    EXPECT_EQ((*r)["total_seconds"], c.total_seconds) << c.name;
    // A scene that found nothing stays in the draft, so there is still one scene for each phrase.
    EXPECT_EQ((*r)["draft"]["scenes"].size(), 2u) << c.name;
  }
}

// The same refusals through the real route. A blank script is refused with 400 before the search
// can report the empty library; a real script gets as far as the search and gives 409. An object
// without a script already fails in the body reader, hence 422.
TEST_F(ApiRoutes, CutRoute) {
  auto empty = call("POST", "/v1/cut", json{{"script", "   "}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"code":"bad_request","error":"Script is empty."})");
  auto unindexed = call("POST", "/v1/cut", json{{"script", "a red car"}});
  EXPECT_EQ(unindexed.status, 409) << unindexed.body;
  EXPECT_EQ(unindexed.json()["code"], "not_indexed");
  EXPECT_EQ(call("POST", "/v1/cut", json::object()).status, 422);
}

}  // namespace
}  // namespace tovimar
