// The servers' library search: the merge of picture and word hits, its errors,
// and POST /v1/search over loopback HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "app/app.hpp"
#include "app/run.hpp"
#include "library/path_hash.hpp"
#include "platform/base_dirs.hpp"
#include "search/library_search.hpp"
#include "seed.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"
#include "util/known_errors.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Sets only the id, path and score, which the merge cases turn on; the other fields keep their
// defaults.
Shot hit(std::string id, std::string path, float score) {
  Shot s;
  s.id = std::move(id);
  s.path = std::move(path);
  s.score = score;
  return s;
}

std::vector<std::pair<std::string, float>> ids_scores(const std::vector<Shot>& hits) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& h : hits) out.emplace_back(h.id, h.score);
  return out;
}

TEST(LibraryMerge, Table) {
  using Pairs = std::vector<std::pair<std::string, float>>;
  struct Case {
    const char* what;
    std::vector<std::vector<Shot>> phrases;
    std::vector<Shot> text;
    std::size_t count;
    Pairs want;
  };
  // In the first case the best picture score is 0.62, so a word hit of 0.5 becomes (0.7 + 0.4 *
  // 0.5) * 0.62 = 0.558 and ranks second. In the second the best is 0, the scale falls back to 1
  // and the same word hit gets 0.9. In the fourth `a4` is dropped as the fourth hit of "/a",
  // although its 0.5 equals the scores of `b1` and `b2`.
  const Case cases[] = {
      {"text hits scale against the best picture hit",
       {{hit("v1", "/a", 0.62f)}},
       {hit("t1", "/b", 0.5f)},
       10,
       {{"v1", 0.62f}, {"t1", (0.7f + 0.4f * 0.5f) * 0.62f}}},
      {"without a picture hit above 0 the scale is 1", {{hit("v1", "/a", 0.0f)}}, {hit("t1", "/b", 0.5f)}, 10,
       {{"t1", 0.9f}, {"v1", 0.0f}}},
      {"one moment per id at its best score, the earlier on a tie",
       {{hit("m", "/a", 0.41f), hit("x", "/x", 0.3f)}, {hit("m", "/b", 0.47f), hit("x", "/y", 0.3f)}},
       {},
       10,
       {{"m", 0.47f}, {"x", 0.3f}}},
      {"three per file, equal scores by id, NaN last",
       {{hit("a4", "/a", 0.5f), hit("a3", "/a", 0.6f), hit("a2", "/a", 0.7f), hit("a1", "/a", 0.8f),
         hit("b2", "/b", 0.5f), hit("b1", "/b", 0.5f), hit("n", "/n", nan)}},
       {},
       10,
       {{"a1", 0.8f}, {"a2", 0.7f}, {"a3", 0.6f}, {"b1", 0.5f}, {"b2", 0.5f}, {"n", nan}}},
      {"cut to the count", {{hit("a", "/a", 0.5f), hit("b", "/b", 0.4f)}}, {}, 1, {{"a", 0.5f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ids_scores(merge_library_hits(c.phrases, c.text, c.count));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first);
      // NaN is not equal to itself, so an expected NaN needs its own check.
      if (std::isnan(c.want[i].second))
        EXPECT_TRUE(std::isnan(got[i].second));
      else
        EXPECT_FLOAT_EQ(got[i].second, c.want[i].second);
    }
  }
}

// Fake services: phrases and hits as given, recording the calls.
struct Fake {
  // Left empty, this stands for an expansion that found nothing.
  std::vector<std::string> phrases;
  // Both answers default to a successful search without hits, which is not the same as a failed
  // one.
  Result<std::vector<Shot>> vector_answer = std::vector<Shot>{};
  Result<std::vector<Shot>> text_answer = std::vector<Shot>{};
  std::vector<std::string> calls;

  // The lambdas keep a pointer to this Fake, so it must outlive the services and every coroutine
  // they start.
  LibrarySearchServices services() {
    LibrarySearchServices s;
    s.expand = [this](std::string q) -> asio::awaitable<std::vector<std::string>> {
      calls.push_back("expand:" + q);
      co_return phrases;
    };
    s.vector_search = [this](std::string p, std::uint64_t k) -> asio::awaitable<Result<std::vector<Shot>>> {
      // The call is noted together with the number of hits asked for, so a test can check the
      // order and the sizes at once.
      calls.push_back("vector:" + p + ":" + std::to_string(k));
      co_return vector_answer;
    };
    s.text_search = [this](std::string q, std::uint64_t k) -> asio::awaitable<Result<std::vector<Shot>>> {
      calls.push_back("text:" + q + ":" + std::to_string(k));
      co_return text_answer;
    };
    return s;
  }
};

std::expected<LibrarySearchAnswer, LibrarySearchFailure> run_search(Fake& fake, std::string query, std::uint64_t n) {
  asio::io_context io;
  std::optional<std::expected<LibrarySearchAnswer, LibrarySearchFailure>> out;
  // Held in a local until `io.run()` is over: a coroutine made from a lambda reads its captures
  // through the lambda object, which must still exist when the coroutine resumes.
  const LibrarySearchServices services = fake.services();
  asio::co_spawn(io, library_search(services, std::move(query), n), [&](std::exception_ptr e, auto r) {
    // An exception rethrown in the completion handler comes out of `io.run()`, so it fails the
    // test instead of being lost.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  // Returns once the coroutine has finished and no work is left, by which time `out` has been
  // filled.
  io.run();
  return std::move(*out);
}

TEST(LibrarySearch, StepsErrorsAndCounts) {
  {
    Fake f;
    auto r = run_search(f, "  a  ", 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LibrarySearchFailure::Kind::query_too_short);
    EXPECT_EQ(r.error().message, "Query is too short.");
    // The length is checked after trimming and before any service is called.
    EXPECT_TRUE(f.calls.empty());
  }
  {
    Fake f;  // expansion gives nothing: the trimmed query is the phrase
    auto r = run_search(f, " 猫狗 ", 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->phrases, std::vector<std::string>{"猫狗"});
    // Both searches are asked for 48 hits though 10 are wanted, so the merge can drop repeated ids
    // and surplus hits of one file and still fill the count.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"expand:猫狗", "vector:猫狗:48", "text:猫狗:48"}));
  }
  {
    Fake f;  // nothing found after a failed picture search: that failure's text
    f.phrases = {"one", "two"};
    // Both searches fail here, and the error reported must be the picture search's, with its code,
    // not "text failed".
    f.vector_answer = fail(ErrorCode::not_indexed);
    f.text_answer = std::unexpected(std::string("text failed"));
    auto r = run_search(f, "one two", 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LibrarySearchFailure::Kind::search_failed);
    EXPECT_EQ(r.error().message, "尚未建立索引");
    EXPECT_EQ(r.error().message.code, "not_indexed");
    // Any word hit makes it an answer.
    f.text_answer = std::vector<Shot>{hit("t", "/t", 1.0f)};
    auto found = run_search(f, "one two", 10);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->hits.size(), 1u);
    // The picture search still fails, so the scale is 1 and the score is 0.7 + 0.4 * 1.0.
    EXPECT_FLOAT_EQ(found->hits[0].score, 1.1f);
  }
  {
    Fake f;  // the count: 0 answers one hit, more than 60 answers 60
    std::vector<Shot> many;
    // Every hit has its own id and path, so neither the merging of ids nor the limit of three per
    // file shortens the list; only the count does.
    for (int i = 0; i < 100; ++i) many.push_back(hit("v" + std::to_string(100 + i), "/" + std::to_string(i), 0.5f));
    f.vector_answer = many;
    EXPECT_EQ(run_search(f, "many", 0)->hits.size(), 1u);
    EXPECT_EQ(run_search(f, "many", 500)->hits.size(), 60u);
  }
}

// The local API, started the way the application starts it.
class SearchRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing comes before the start, since an `api.json` left by an earlier test would end the
    // wait below at once with an old port and token.
    test::clear_app_dirs();
    core_ = start_core(shell_, {});
    const fs::path file = *data_dir() / "api.json";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fatal failure in SetUp skips the test body, but TearDown still runs and stops the core.
    ASSERT_TRUE(fs::exists(file));
    json d = json::parse(test::read_text(file));
    port_ = d["port"].get<std::uint16_t>();
    token_ = d["token"].get<std::string>();
  }
  void TearDown() override { stop_core(std::move(core_)); }

  // Sends the token read in SetUp with each request. The result is empty when the exchange brings
  // no answer, so tests check it before use.
  std::optional<test::HttpAnswer> post(const std::string& body) {
    const std::string headers = "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n";
    return test::http_exchange(port_, test::http_request("POST", "/v1/search", headers, body));
  }

  // Declared before `core_`, which is started with it, so the shell is destroyed last.
  HeadlessShell shell_;
  std::unique_ptr<Core> core_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(SearchRoute, AnswersResultsAndTerms) {
  // No library yet: every picture search fails with the not-indexed text, and
  // nothing was found by words either.
  auto unindexed = post(R"({"query":"harbour"})");
  ASSERT_TRUE(unindexed);
  EXPECT_EQ(unindexed->status, 409) << unindexed->body;
  EXPECT_EQ(json::parse(unindexed->body)["code"], "not_indexed");

  // The rows are written through the running core's own app, so the server finds them without a
  // restart.
  App& app = *core_->app;
  test::seed_library(app, {{"/m/harbour.mp4", "clip", {0, 10}}});
  test::seed_speech(app, {{"/m/harbour.mp4", "the boats leave the harbour", 9, 11}});

  // Spaces around the query, a null limit and an unknown member are all accepted.
  auto answer = post(R"({"query":"  harbour boats ","limit":null,"other":1})");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  json body = json::parse(answer->body);
  ASSERT_TRUE(body.contains("terms"));
  EXPECT_FALSE(body["terms"].empty());
  ASSERT_EQ(body["results"].size(), 1u) << answer->body;
  const json& r = body["results"][0];
  // The `sp_` id marks the transcript hit, and its start of 9 s gives 900 hundredths.
  EXPECT_EQ(r["id"], "sp_" + path_hash("/m/harbour.mp4") + "_900");
  EXPECT_EQ(r["speech"], "the boats leave the harbour");
  // Members of the answer object in name order: results before terms.
  EXPECT_LT(answer->body.find("\"results\""), answer->body.find("\"terms\""));

  // A well-formed request with too short a query answers 400, while a body of the wrong shape,
  // such as a missing query or a fractional limit, answers 422.
  auto short_query = post(R"({"query":" a "})");
  ASSERT_TRUE(short_query);
  EXPECT_EQ(short_query->status, 400);
  EXPECT_EQ(json::parse(short_query->body)["error"], "Query is too short.");

  auto no_query = post(R"({"limit":5})");
  ASSERT_TRUE(no_query);
  EXPECT_EQ(no_query->status, 422);
  EXPECT_NE(no_query->body.find("missing field `query`"), std::string::npos) << no_query->body;
  auto bad_limit = post(R"({"query":"harbour","limit":2.5})");
  ASSERT_TRUE(bad_limit);
  EXPECT_EQ(bad_limit->status, 422);
}

TEST_F(SearchRoute, OversizedBodyIsRefusedBeforeTheRoute) {
  // The body is well-formed JSON of 1100012 bytes, so only its size can cause the refusal.
  std::string body = R"({"query":")" + std::string(1100000, 'x') + R"("})";
  auto answer = post(body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413) << answer->body;
}

}  // namespace
}  // namespace tovimar
