/*
 * Checks how a script is turned into short phrases for shot search, either by a local splitter or
 * by asking a chat endpoint and parsing its reply. Table cases cover the splitter, the reply
 * parser, the address, the settings check and the request body without any network. The fixture
 * then runs the whole exchange against a loopback server that picks its behaviour from the path
 * and records what it was sent. An exchange that fails has to end in the same phrases the local
 * splitter gives. The last test goes through the app command, first without and then with saved
 * chat settings.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "net/message.hpp"
#include "search/query_expansion.hpp"
#include "library/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using Phrases = std::vector<std::string>;

// Pieces end at sentence marks, semicolons and "then"; lead-ins such as "Open on", "cut to" and
// "We see" are removed and the rest is put in lower case, letters like É included. Repeated pieces
// are dropped and the first eight are kept.
TEST(QueryExpansion, LocalSplitter) {
  struct Case {
    const char* text;
    Phrases phrases;
  };
  // A Latin comma does not split "red car, night", but the Chinese one does split its sentence. "
  // X  " gives "X", still a capital: with no piece of two characters the result is the trimmed
  // text, without the lower-casing that pieces get. Straight quotes are stripped from the ends of
  // a piece and stay inside it, while curly ones are kept.
  const Case cases[] = {
      {"Open on a beach at dawn, then cut to a dog running. Waves crash!",
       {"a beach at dawn", "a dog running", "waves crash"}},
      {"sunset over the sea", {"sunset over the sea"}},
      {"Sunset Over The Sea", {"sunset over the sea"}},
      {"x", {"x"}},
      {"  X  ", {"X"}},
      {"", {}},
      {" \n ", {}},
      {"red car, night.", {"red car, night"}},
      {"A cat sleeps. A dog barks. A cat sleeps.", {"a cat sleeps", "a dog barks"}},
      {"One a. Two b. Three c. Four d. Five e. Six f. Seven g. Eight h. Nine i. Ten j. Eleven k. Twelve l.",
       {"one a", "two b", "three c", "four d", "five e", "six f", "seven g", "eight h"}},
      // Chinese sentence ends and commas, bullets and quotes around pieces.
      {"海边的日出。一只狗在奔跑！海浪，拍打礁石？", {"海边的日出", "一只狗在奔跑", "海浪", "拍打礁石"}},
      {"城市夜景", {"城市夜景"}},
      {"“红色汽车”；• 'A dog' runs…; \"Rain\"; 下雨了。", {"“红色汽车”", "a dog' runs…", "rain", "下雨了"}},
      {"We see a red car and then a bus", {"a red car", "a bus"}},
      {"Ein Hund läuft; Straße bei Nacht; ÉCOLE", {"ein hund läuft", "straße bei nacht", "école"}},
      // No piece of two characters: the text itself, as given.
      {"- a. b. 猫.", {"- a. b. 猫."}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_shot_phrases(c.text), c.phrases) << c.text;
}

TEST(QueryExpansion, ChatReplyPhrases) {
  // Wraps the content in a chat reply; dump() escapes its quotes and newlines, so the cases can
  // give it as plain text. The extra pair of braces makes "choices" an array holding one object
  // instead of an object.
  auto reply = [](const std::string& content) {
    return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
  };
  struct Case {
    const char* what;
    std::string body;
    Phrases phrases;
  };
  // The content is tried as a JSON array of texts first, with or without a code fence, and
  // otherwise read line by line with list marks and quotes removed. Entries shorter than two
  // characters are dropped, counted in characters and not bytes: "街道" stays, while "* a" and "10.
  // x" leave one letter each. A body without usable content gives an empty list instead of an
  // error.
  const Case cases[] = {
      {"fenced JSON array", reply("```json\n[\"a dog\", \" \", \"a cat\"]\n```"), {"a dog", "a cat"}},
      {"plain fence", reply("```\n[\"a dog\"]\n```  "), {"a dog"}},
      {"ten texts keep eight",
       reply(R"(["p1","p2","p3","p4","p5","p6","p7","p8","p9","p10"])"),
       {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}},
      {"list lines", reply("1. a dog\n2) a cat\n- \"a bird\""), {"a dog", "a cat", "a bird"}},
      {"an array with a number is read as lines", reply(R"(["a dog", 3])"), {R"(["a dog", 3])"}},
      {"short lines pass", reply("* a\n\n• 街道\n10. x"), {"街道"}},
      {"no choices", R"({"error":{"message":"invalid key"}})", {}},
      {"content not a text", R"({"choices":[{"message":{"content":null}}]})", {}},
      {"choices empty", R"({"choices":[]})", {}},
      {"not JSON", "<html>502</html>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(phrases_from_chat_reply(c.body), c.phrases) << c.what;
}

TEST(QueryExpansion, ChatSettingsAndRequest) {
  struct UrlCase {
    const char* base;
    const char* url;
  };
  // Trailing slashes of the base are removed, however many, before the endpoint path is added.
  for (const auto& c : {UrlCase{"https://h/v1/", "https://h/v1/chat/completions"},
                        UrlCase{"https://h/v1///", "https://h/v1/chat/completions"},
                        UrlCase{"http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/chat/completions"}})
    EXPECT_EQ(chat_completions_url(c.base), c.url);

  // A complete set of chat settings; each change below spoils one field of it.
  Settings s;
  s.chat_mode = "openai";
  s.chat_base_url = "http://h/v1";
  s.chat_api_key = "k";
  s.chat_model = "m";
  EXPECT_TRUE(chat_endpoint_chosen(s));
  // The mode has to match "openai" exactly, so other capitals or a trailing space count as no
  // endpoint, and so does an empty model, key or address. Each change works on a fresh copy,
  // otherwise the first would hide the effect of the later ones.
  for (auto change : std::vector<std::function<void(Settings&)>>{
           [](Settings& x) { x.chat_mode = "OpenAI"; },    [](Settings& x) { x.chat_mode = "openai "; },
           [](Settings& x) { x.chat_model.clear(); },       [](Settings& x) { x.chat_api_key.clear(); },
           [](Settings& x) { x.chat_base_url.clear(); }}) {
    Settings t = s;
    change(t);
    EXPECT_FALSE(chat_endpoint_chosen(t));
  }

  EXPECT_EQ(chat_request_body("gpt-x", "狗 \"run\""),
            R"({"messages":[{"content":"You convert a video script or storyboard into short visual shot-search phrases )"
            R"(for a semantic footage search engine. Output ONLY a JSON array of 3 to 8 concise English phrases, each )"
            R"(describing one distinct visual shot. No prose, no numbering.","role":"system"},)"
            R"({"content":"狗 \"run\"","role":"user"}],"model":"gpt-x","temperature":0.3})");
}

// A chat endpoint on loopback whose behaviour is chosen by the first path segment.
class ChatStub : public ::testing::Test {
 protected:
  // One request as the server received it; a missing header or unreadable body is stored as an
  // empty text.
  struct Seen {
    std::string target, authorization, content_type, body;
  };

  // The server has to run before settings() is called, because the address there is built from the
  // port stored here.
  void SetUp() override {
    port_ = test::start_loopback_server(runtime_, [this](http::Request& req) { return answer(req); });
  }

  // Records every request before choosing the reply, so even one whose client gives up waiting is
  // counted. A path that matches none of the prefixes gets the slow reply.
  asio::awaitable<http::Response> answer(http::Request& req) {
    auto body = co_await req.read_body();
    {
      // The block releases the lock before the timer wait further down. A coroutine can resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard l(mutex_);
      seen_.push_back({req.target, std::string(req.header("Authorization").value_or("")),
                       std::string(req.header("Content-Type").value_or("")), body.value_or("")});
    }
    using http::bhttp::status;
    // The content is itself JSON written inside a JSON text, hence the escaped quotes. Its phrases
    // differ from what the local splitter makes of the scripts used here, so a test can tell which
    // side answered.
    const std::string ok_reply = R"({"choices":[{"message":{"content":"[\"a red car\",\"a dog\"]"}}]})";
    if (req.target.starts_with("/ok/")) co_return http::text_response(status::ok, "application/json", ok_reply);
    if (req.target.starts_with("/malformed/"))
      co_return http::text_response(status::ok, "application/json", "{\"choices\": [");
    if (req.target.starts_with("/denied/"))
      co_return http::text_response(status::unauthorized, "application/json",
                                    R"({"error":{"message":"Incorrect API key provided"}})");
    // A valid reply padded with spaces past chat_reply_limit: the JSON would still parse, so its
    // size is the one reason to refuse it.
    if (req.target.starts_with("/huge/"))
      co_return http::text_response(status::ok, "application/json",
                                    ok_reply + std::string(chat_reply_limit, ' '));
    // A 307 asks the client to repeat the same POST, here at the path that answers well. A client
    // that followed it would return the server's phrases and leave a second request in seen_.
    if (req.target.starts_with("/moved/")) {
      auto res = http::text_response(status::temporary_redirect, "text/plain", "");
      res.headers.set(http::bhttp::field::location, "/ok/chat/completions");
      co_return res;
    }
    // "/slow/": answers long after the client's time limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_return http::text_response(status::ok, "application/json", ok_reply);
  }

  // The address ends in a slash, so mode "ok" relies on chat_completions_url to arrive as
  // /ok/chat/completions and not with a doubled slash.
  Settings settings(const std::string& mode) const {
    Settings s;
    s.chat_mode = "openai";
    s.chat_base_url = "http://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/";
    s.chat_api_key = "sk-test-key";
    s.chat_model = "tiny-chat";
    return s;
  }

  // Returns a copy made under the lock, since the server may add requests while the test thread
  // reads.
  std::vector<Seen> seen() {
    std::lock_guard l(mutex_);
    return seen_;
  }

  Runtime runtime_{2};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Covers the whole successful exchange: one request, sent to the right path with the key as a
// bearer token and the same body that chat_request_body builds.
TEST_F(ChatStub, AnswerBecomesThePhrases) {
  const std::string script = "Open on a beach. Then a dog.";
  EXPECT_EQ(script_to_shot_phrases_blocking(settings("ok"), script), (Phrases{"a red car", "a dog"}));
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ok/chat/completions");
  EXPECT_EQ(requests[0].authorization, "Bearer sk-test-key");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, chat_request_body("tiny-chat", script));
}

// The one-second limit is passed for every mode but decides the slow one, whose server waits 20
// seconds.
TEST_F(ChatStub, FailuresFallBackToTheLocalSplitter) {
  const std::string script = "Open on a beach, then cut to a dog running. Waves crash!";
  for (const char* mode : {"malformed", "denied", "huge", "moved", "slow"}) {
    EXPECT_EQ(script_to_shot_phrases_blocking(settings(mode), script, std::chrono::seconds(1)),
              local_shot_phrases(script))
        << mode;
  }
  // The redirect was not followed: the key went to the configured address only.
  auto requests = seen();
  // Five modes and five requests: a failed call is not repeated, and the slow one is counted
  // because it was recorded before the wait.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_FALSE(r.target.starts_with("/ok/")) << r.target;
}

// The same app answers both calls, so the second shows that saved settings take effect without
// building a new App.
TEST_F(ChatStub, ExpandQueryCommandReadsTheSettings) {
  HeadlessShell shell;
  App app(shell, 1);
  auto answer = call_command(app, "expand_query", {{"script", "Sunset over the sea"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::array({"sunset over the sea"}));
  EXPECT_TRUE(seen().empty()) << "no chat endpoint is configured";

  ASSERT_TRUE(save_settings(settings("ok")));
  answer = call_command(app, "expand_query", {{"script", "Sunset over the sea"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::array({"a red car", "a dog"}));
}

}  // namespace
}  // namespace tovimar
