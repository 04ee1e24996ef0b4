// Work whose length an outsider sets: a search text of a megabyte ends at once
// (refused by the search, cut before it is split by the tokenizer), and a quit
// does not wait for a big folder scan or a render.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/dispatcher.hpp"
#include "embedder/tokenizer/tokenizer.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/api_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/model_fixtures.hpp"
#include "support/ends_within.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(LongText, TheTokenizerCutsTheTextBeforeSplittingIt) {
  json doc = json::parse(test::read_text(test::embed_data("bpe_clip.json")));
  const std::string word(1 << 20, 'x');  // one piece of a megabyte: its merges cost its length squared
  const std::string spaced = [] {
    std::string s;
    while (s.size() < (1 << 20)) s += "a red car at night ";
    return s;
  }();
  for (const char* direction : {"Right", "Left"}) {
    SCOPED_TRACE(direction);
    doc["truncation"] = {{"max_length", 77}, {"strategy", "LongestFirst"}, {"stride", 0}, {"direction", direction}};
    auto tok = Tokenizer::from_json_text(doc.dump());
    ASSERT_TRUE(tok) << tok.error();
    for (const std::string* text : {&word, &spaced}) {
      EXPECT_TRUE(test::ends_within(
          [&] {
            auto whole = tok->encode(*text);
            if (!whole || whole->size() != 77) return false;
            if (text == &word) return true;
            // Words and spaces: the kept ids are those of a text some pieces longer than they need.
            const bool left = std::string_view(direction) == "Left";
            auto part = tok->encode(left ? text->substr(text->size() - 20000) : text->substr(0, 20000));
            return part && *whole == *part;
          },
          20s));
    }
  }
  // Without a truncation in the document, a caller that keeps only the first ids says so.
  doc["truncation"] = nullptr;
  auto tok = Tokenizer::from_json_text(doc.dump());
  ASSERT_TRUE(tok);
  auto ids = tok->encode(spaced, true, 77), part = tok->encode(spaced.substr(0, 20000), true, 77);
  ASSERT_TRUE(ids && part);
  ASSERT_GE(ids->size(), 77u);
  EXPECT_TRUE(std::equal(ids->begin(), ids->begin() + 77, part->begin()));
}

class LongSearch : public test::ApiRoutes {};

TEST_F(LongSearch, AQueryOfAMegabyteIsRefused) {
  for (std::size_t size : {std::size_t{1001}, std::size_t{300'000}}) {
    auto a = call("POST", "/v1/search", json{{"query", std::string(size, 'q')}});
    EXPECT_EQ(a.status, 400) << size;
    EXPECT_EQ(a.json()["error"], "Query is too long (at most 1000 characters).") << size;
  }
  // 1000 characters (after trimming) are a query like any other.
  auto a = call("POST", "/v1/search", json{{"query", "  " + std::string(1000, 'q') + "  "}});
  EXPECT_NE(a.json().value("error", ""), "Query is too long (at most 1000 characters).");
}

// A quit while a long piece of blocking work runs: the application is gone within seconds.
TEST(QuitDuringWork, AScanAndARenderEndWithTheApplication) {
  test::clear_app_dirs();
  const fs::path dir = test::make_temp_dir("quit-work");
  const fs::path clip = test::make_colour_clip(dir / "one.mp4", {{"red", 1}});
  const fs::path folder = dir / "big";
  fs::create_directories(folder);
  for (int i = 0; i < 1500; ++i) fs::create_hard_link(clip, folder / ("c" + std::to_string(i) + ".mp4"));
  const fs::path long_clip = test::make_colour_clip(dir / "long.mp4", {{"red", 30}, {"blue", 30}});

  struct Case {
    const char* name;
    const char* command;
    json args;
    const char* started_event;
  } cases[] = {
      {"a folder scan", "scan_library", {{"root", folder.string()}}, "scan-progress"},
      {"a render",
       "export_timeline",
       {{"req", {{"clips", {{{"path", long_clip.string()}, {"start", 0}, {"end", 60}}}},
                 {"out", (dir / "out.mp4").string()}}}},
       "export-progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessShell shell;
    auto app = std::make_unique<App>(shell, 2);
    ASSERT_TRUE(dispatch_command(*app, c.command, c.args, [](Result<json>) {}));
    ASSERT_TRUE(test::eventually([&] { return !shell.events_named(c.started_event).empty(); }, 60s));
    std::this_thread::sleep_for(300ms);  // well into the work
    auto quit = std::chrono::steady_clock::now();
    app.reset();
    auto took = std::chrono::steady_clock::now() - quit;
    EXPECT_LT(took, 5s) << "the quit waited " << std::chrono::duration<double>(took).count() << " s for the work";
  }
}

}  // namespace
}  // namespace tovimar
