// JSON request bodies over real loopback HTTP: the content type, the 1 MiB
// limit, the parse with its path and position, and the plain-text refusals.
#include <gtest/gtest.h>

#include "api/draft.hpp"
#include "api/error.hpp"
#include "api/server.hpp"
#include "app/app.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_server.hpp"

namespace tovimar {
namespace {

using http::bhttp::verb;
using test::http_request;

// A whole header line with its \r\n, so that a test can replace it or leave it out with an empty
// string.
constexpr const char* kJson = "Content-Type: application/json\r\n";

// Routes that read a body record and answer what they read.
class BodyRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token is "t", which post() sends with each request.
    auto state = std::make_shared<const api::ApiState>(api::ApiState{"t", nullptr});
    auto r = std::make_shared<http::Router>();
    // read_json_body gives either the record or a finished refusal. The refusal is returned
    // untouched, so the tables below see its exact status and text.
    r->add(verb::post, "/cut", [](http::Request& req) -> asio::awaitable<http::Response> {
      auto body = co_await api::read_json_body(req, api::read_cut_body);
      if (!body) co_return std::move(body.error());
      // Echoes the record with null for what was left out. Members are written in alphabetical
      // order, which is why the expected answers start with "aspect" whatever order the request
      // had.
      json out{{"script", body->script},
               {"aspect", optional_text_to_json(body->aspect)},
               {"max_clip_seconds", body->max_clip_seconds ? json(*body->max_clip_seconds) : json(nullptr)}};
      co_return api::json_response(out);
    });
    r->add(verb::post, "/export", [](http::Request& req) -> asio::awaitable<http::Response> {
      auto body = co_await api::read_json_body(req, api::read_export_body);
      if (!body) co_return std::move(body.error());
      // A body without a draft is accepted by the reader and shows up here as null.
      co_return api::json_response(body->draft ? api::draft_to_json(*body->draft) : json(nullptr));
    });
    http::ServerLimits limits;
    // The server gets the API's own limit, so the size test measures api_body_limit and not a
    // default of the server.
    limits.body_limit = api::api_body_limit;
    // The token check wraps the router, as a request has to pass it before a body is read.
    port_ = test::start_loopback_server(app_.runtime(),
                                        api::require_api_token(state, http::router_handler(r)), limits);
  }

  // One authorised POST. Without an answer the expectation fails, and an empty answer is returned
  // so that the caller's comparisons fail too instead of reading nothing.
  test::HttpAnswer post(const std::string& path, const std::string& body, const std::string& content_type = kJson) {
    auto a = test::http_exchange(port_, http_request("POST", path, "Authorization: Bearer t\r\n" + content_type, body));
    EXPECT_TRUE(a);
    return a.value_or(test::HttpAnswer{});
  }

  HeadlessShell shell_;
  // Takes a reference to shell_, so shell_ must stay declared before it: it is then built first
  // and destroyed last.
  App app_{shell_, 2};
  std::uint16_t port_ = 0;
};

// The table pins the exact wording of the refusals, with the path to the value and the place in
// the text. A record may also come as an array, its members by position. Null is fine for the
// cut's aspect but not for a draft's, where leaving the member out is what gives "16:9".
TEST_F(BodyRoutes, RefusalsAndWhatReads) {
  // Text that is not JSON: status 400. An array with more elements than the record has members
  // falls here too, as trailing characters: in ["s",null,1,2] column 13 is the fourth element.
  const std::string parse = "Failed to parse the request body as JSON: ";
  // Sound JSON of the wrong shape: status 422. Lines count from 1 and the column is that of the
  // last character read, so "4" given for the seconds is reported at column 36, its closing quote,
  // and an empty body at column 0.
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  // path is the route, not the JSON path, which is part of answer. The answers are compared whole,
  // so a change of one word or column fails a row.
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"empty object", "/cut", "{}", 422, fit + "missing field `script` at line 1 column 2"},
      {"script twice", "/cut", R"({"script":"a","script":"b"})", 422,
       fit + "duplicate field `script` at line 1 column 23"},
      {"extra member is skipped", "/cut", R"({"x":[{"a":[1,{"b":null}]}],"script":"s"})", 200,
       R"({"aspect":null,"max_clip_seconds":null,"script":"s"})"},
      {"null aspect, integer seconds", "/cut", R"({"script":"s","aspect":null,"max_clip_seconds":4})", 200,
       R"({"aspect":null,"max_clip_seconds":4.0,"script":"s"})"},
      {"seconds as a string", "/cut", R"({"script":"s","max_clip_seconds":"4"})", 422,
       fit + R"(max_clip_seconds: invalid type: string "4", expected f64 at line 1 column 36)"},
      {"array form", "/cut", R"(["only the script"])", 200,
       R"({"aspect":null,"max_clip_seconds":null,"script":"only the script"})"},
      {"empty array", "/cut", "[]", 422, fit + "invalid length 0, expected struct CutBody with 3 elements at line 1 column 2"},
      {"array too long", "/cut", R"(["s",null,1,2])", 400, parse + "trailing characters at line 1 column 13"},
      {"not a record", "/cut", "5", 422, fit + "invalid type: integer `5`, expected struct CutBody at line 1 column 1"},
      {"empty body", "/cut", "", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {"trailing characters", "/cut", R"({"script":"s"}x)", 400, parse + "trailing characters at line 1 column 15"},
      {"trailing whitespace", "/cut", "{\"script\":\"s\"}\n \t", 200,
       R"({"aspect":null,"max_clip_seconds":null,"script":"s"})"},
      {"unterminated", "/cut", "{\"script\":\n\"s", 400, parse + "script: EOF while parsing a string at line 2 column 2"},
      {"trailing comma", "/cut", R"({"script":"s",})", 400, parse + "trailing comma at line 1 column 15"},
      {"bad key", "/cut", R"({script:1})", 400, parse + "key must be a string at line 1 column 2"},
      {"bad escape", "/cut", R"({"script":"\q"})", 400, parse + "script: invalid escape at line 1 column 13"},
      {"control character", "/cut", "{\"script\":\"a\tb\"}", 400,
       parse + "script: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"unicode escapes", "/cut", R"({"script":"\u00e9\ud83d\ude00"})", 200,
       "{\"aspect\":null,\"max_clip_seconds\":null,\"script\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {"draft aspect null", "/export", R"({"draft":{"scenes":[],"aspect":null}})", 422,
       fit + "draft.aspect: invalid type: null, expected a string at line 1 column 35"},
      {"draft default aspect", "/export", R"({"draft":{"scenes":[]}})", 200, R"({"aspect":"16:9","scenes":[]})"},
      {"chosen -1", "/export", R"({"draft":{"scenes":[{"line":"l","picks":[],"chosen":-1}]}})", 422,
       fit + "draft.scenes[0].chosen: invalid value: integer `-1`, expected usize at line 1 column 54"},
      {"pick without start", "/export",
       R"({"draft":{"scenes":[{"line":"l","picks":[{"id":"a","path":"/p","end":2}]}]}})", 422,
       fit + "draft.scenes[0].picks[0]: missing field `start` at line 1 column 71"},
      {"pick defaults", "/export",
       R"({"draft":{"scenes":[{"line":"l","picks":[["a","/p",null]]}]}})", 422,
       fit + "draft.scenes[0].picks[0][2]: invalid type: null, expected a string at line 1 column 55"},
      {"no members at all", "/export", "{}", 200, "null"},
      {"deep unlisted member is skipped", "/cut",
       R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"script":"s"})", 200,
       R"({"aspect":null,"max_clip_seconds":null,"script":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    // Refusals of the body are plain text, unlike the API's other errors, which are JSON.
    EXPECT_EQ(a.header("content-type"), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

// Parameters after the type, capitals and a "+json" suffix are accepted. "application/jsonx" shows
// that a matching beginning is not enough, and the empty string sends no Content-Type at all.
TEST_F(BodyRoutes, ContentTypeAndLimit) {
  struct Case {
    std::string content_type;
    int status;
  } types[] = {
      {"Content-Type: application/json\r\n", 200},
      {"Content-Type: application/json; charset=utf-8\r\n", 200},
      {"Content-Type: application/vnd.example+json; charset=utf-8\r\n", 200},
      {"Content-Type: Application/JSON\r\n", 200},
      {"Content-Type: text/plain\r\n", 415},
      {"Content-Type: application/jsonx\r\n", 415},
      {"Content-Type: json\r\n", 415},
      {"", 415},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.content_type);
    // The body is good in each row, so the header alone decides between 200 and 415.
    auto a = post("/cut", R"({"script":"s"})", t.content_type);
    EXPECT_EQ(a.status, t.status);
    if (t.status == 415) {
      EXPECT_EQ(a.body, "Expected request with `Content-Type: application/json`");
    }
  }

  // Exactly 1 MiB passes the limit; one byte more is refused.
  std::string head = R"({"script":")";
  // The head is 11 characters and the closing quote and brace are 2, so 1048576 - 13 = 1048563
  // letters fill the body up to the limit.
  std::string exact = head + std::string(api::api_body_limit - head.size() - 2, 'a') + "\"}";
  // Guards the sum above: with a wrong size, the two requests below would no longer stand on
  // either side of the limit.
  ASSERT_EQ(exact.size(), api::api_body_limit);
  EXPECT_EQ(post("/cut", exact).status, 200);
  // Whitespace after the record is legal, so the added byte can be refused for the length alone.
  auto over = post("/cut", exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

// The limit holds for values that are read. A member that is merely skipped may go deeper, as the
// 100000 levels in the table above show.
TEST(BodyReaders, ReadValuesNestAtMost127Deep) {
  // nested(3) is "[[[]]]", the innermost array empty.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(api::parse_body(nested(127), api::read_any));
  auto deep = api::parse_body(nested(128), api::read_any);
  // Has to stop the test here, since the lines below read the error, which a success does not
  // hold.
  ASSERT_FALSE(deep);
  // Too deep counts as a fault of the text and not of its shape.
  EXPECT_TRUE(deep.error().syntax);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(Drafts, WrittenFormReadsBack) {
  // The last three fields are the optional texts. Left empty they are not written at all, not even
  // as null. The score is a float widened to double, which is why 0.1 is written as
  // 0.10000000149011612.
  Shot bare{"id1", "/v/a.mp4", "a.mp4", "/t/a.jpg", 2.0, 4.5, 0.1f, "clip", {}, {}, {}};
  EXPECT_EQ(api::compact_json(shot_to_json(bare)),
            R"({"end":4.5,"id":"id1","kind":"clip","path":"/v/a.mp4","score":0.10000000149011612,)"
            R"("source":"a.mp4","start":2.0,"thumb":"/t/a.jpg"})");
  Shot full = bare;
  full.speech = "hello";
  full.caption = "a cat";
  full.onscreen = "EXIT";
  // JSON has no infinity, so the end is written as null.
  full.end = std::numeric_limits<double>::infinity();
  auto j = shot_to_json(full);
  // The 8 members of the bare shot and the three texts.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_TRUE(j["end"].is_null());

  api::Draft d{{{"first line", {bare, full}, 1}, {"second", {}, 0}}, "9:16"};
  // Replaces the infinite end, since its written null no longer holds the number and could not
  // show a true round trip.
  d.scenes[0].picks[1].end = 9.0;
  std::string text = api::compact_json(api::draft_to_json(d));
  auto back = api::parse_body(text, api::read_draft);
  ASSERT_TRUE(back) << back.error().detail();
  // Compares the two written texts, so a member lost or changed on reading shows up without
  // comparing the records field by field.
  EXPECT_EQ(api::compact_json(api::draft_to_json(*back)), text);
}

// Checks the JSON form of errors, where job_id appears just when one is set, and the mapping of
// inner errors. The codes not_indexed and reindex_required become 409 with a fixed English
// sentence in place of the inner text; the plain texts become 500 "internal" and keep their words,
// an empty text included.
TEST(ApiErrors, AnswerForm) {
  struct Case {
    ApiError error;
    int status;
    std::string body;
  } cases[] = {
      {api::api_bad_request("Script is empty."), 400, R"({"code":"bad_request","error":"Script is empty."})"},
      {ApiError{"Another job of this kind is still running.", "j1", "busy", 409}, 409,
       R"({"code":"busy","error":"Another job of this kind is still running.","job_id":"j1"})"},
      {api::map_internal_error(fail(ErrorCode::not_indexed).error()), 409,
       R"({"code":"not_indexed","error":"Nothing is indexed yet. Add a folder first (tovimar_add_folder)."})"},
      {api::map_internal_error(Error("reindex_required", "读取失败：模型已切换，请重建索引")), 409,
       R"({"code":"reindex_required","error":"The search model changed. Open Tovimar and rebuild the index."})"},
      // A failure is known by its code, never by its words.
      {api::map_internal_error("读取失败：尚未建立索引 重建索引"), 500,
       R"({"code":"internal","error":"读取失败：尚未建立索引 重建索引"})"},
      {api::map_internal_error(""), 500, R"({"code":"internal","error":""})"},
      {api::map_internal_error("disk full"), 500, R"({"code":"internal","error":"disk full"})"},
  };
  for (auto& c : cases) {
    auto r = api::api_error_into_response(c.error);
    EXPECT_EQ(static_cast<int>(r.status), c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers[http::bhttp::field::content_type], "application/json");
  }
  // A success is the bare value with no envelope, its members sorted by name: "frames" comes
  // before "videos" though it was given second.
  auto ok = api::api_result_into_response(json{{"videos", 3}, {"frames", 120}});
  EXPECT_EQ(ok.body, R"({"frames":120,"videos":3})");
}

}  // namespace
}  // namespace tovimar
