/*
 * Tests saving and loading the session, a list of sources plus free-form items, in session.json.
 * The save_session and load_session commands are checked against exact file bytes, and damaged
 * files are written by hand to see what loading accepts. update_session_file passes the current
 * session to a callback and stores what it returns, and it must do this as one step when several
 * threads write. The fixture clears the app folders before each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/dispatcher.hpp"
#include "platform/base_dirs.hpp"
#include "library/session.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  // Without this, a session saved by one test would be found by the next, since they use the same
  // path.
  void SetUp() override { test::clear_app_dirs(); }
  fs::path file() { return *data_dir() / "session.json"; }
  HeadlessShell shell;
  App app{shell, 2};
};

TEST_F(SessionTest, SaveWritesCompactSortedTextAndLoadsItBack) {
  struct Case {
    json sources;
    std::string items;  // as the interface sends it
    std::string file;   // exact bytes written
  };
  // Inside items the keys are sorted at every depth, but at the top sources comes before items.
  // The sources keep their order and duplicates, so "/b", "/a", "/a" is stored as given. Items may
  // be any JSON value, including null or a bare number.
  std::vector<Case> cases = {
      {json::array(), "null", R"({"sources":[],"items":null})"},
      {{"/b", "/a", "/a"}, R"([{"z":1,"path":"/a/x.mp4","a":{"y":2.5,"b":[]}}])",
       R"({"sources":["/b","/a","/a"],"items":[{"a":{"b":[],"y":2.5},"path":"/a/x.mp4","z":1}]})"},
      {{"/影片"}, R"({"k":"引号\"","n":-3,"e":{}})", R"({"sources":["/影片"],"items":{"e":{},"k":"引号\"","n":-3}})"},
      {json::array(), "7", R"({"sources":[],"items":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    json items = json::parse(c.items);
    ASSERT_EQ(*call_command(app, "save_session", {{"sources", c.sources}, {"items", items}}), json(nullptr));
    EXPECT_EQ(test::read_text(file()), c.file);
    EXPECT_EQ(*call_command(app, "load_session", json::object()), (json{{"sources", c.sources}, {"items", items}}));
  }
}

TEST_F(SessionTest, FileReadingRules) {
  struct Case {
    const char* text;
    json answer;  // null: unreadable
  };
  // Missing sources count as an empty list, but missing items make the file unreadable, although
  // items may be null. Unknown keys are ignored, and an array in the order sources, items is
  // accepted. One wrong source, a repeated key or text after the value spoils the whole file.
  std::vector<Case> cases = {
      {R"({"items":[1]})", {{"sources", json::array()}, {"items", {1}}}},
      {R"( {"extra":true,"items":null,"sources":["/a"]} )", {{"sources", {"/a"}}, {"items", nullptr}}},
      {R"([["/a"],{"x":1}])", {{"sources", {"/a"}}, {"items", {{"x", 1}}}}},
      {R"({"sources":["/a"]})", nullptr},
      {R"({"sources":["/a",3],"items":[]})", nullptr},
      {R"({"sources":null,"items":[]})", nullptr},
      {R"({"items":[],"items":[]})", nullptr},
      {R"({"items":[]} {})", nullptr},
      {R"([["/a"]])", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(file(), c.text);
    EXPECT_EQ(*call_command(app, "load_session", json::object()), c.answer);
  }
  // Loading answers null for an absent file just as for an unreadable one.
  fs::remove(file());
  EXPECT_EQ(*call_command(app, "load_session", json::object()), json(nullptr));
  // A writer that finds no session may leave it so: no file is created.
  ASSERT_TRUE(update_session_file([](std::optional<Session> s) { return s; }));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SessionTest, BadArgumentsAreRefused) {
  struct Case {
    json args;
    std::string error;
  };
  // Items set to null counts as given, while leaving the key out is an error. One element that
  // isn't a string refuses the whole source list.
  std::vector<Case> cases = {
      {{{"items", nullptr}},
       "invalid args `sources` for command `save_session`: command save_session missing required key sources"},
      {{{"sources", json::array()}},
       "invalid args `items` for command `save_session`: command save_session missing required key items"},
      {{{"sources", {"/a", 1}}, {"items", nullptr}},
       "invalid args `sources` for command `save_session`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_command(app, "save_session", c.args).error(), c.error);
  // The arguments are checked before anything is written, so no file appears.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SessionTest, UnreadableFileIsKeptAsideBeforeSaving) {
  // Valid JSON, but without items it can't be read as a session.
  test::write_text(file(), R"({"sources":["/a"]})");
  ASSERT_TRUE(call_command(app, "save_session", {{"sources", {"/b"}}, {"items", json::array()}}));
  int aside = 0;
  for (auto& e : fs::directory_iterator(file().parent_path()))
    if (e.path().filename().string().starts_with("session.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(test::read_text(e.path()), R"({"sources":["/a"]})");
    }
  EXPECT_EQ(aside, 1);
  // Nothing of the unreadable session is merged in; the file holds just what was saved.
  EXPECT_EQ(test::read_text(file()), R"({"sources":["/b"],"items":[]})");
}

TEST_F(SessionTest, WriteFailureIsAnswered) {
  // Creates the folder at the very path of the session file, which makes the save fail.
  fs::create_directories(file());  // a folder where the file should be
  auto r = call_command(app, "save_session", {{"sources", json::array()}, {"items", nullptr}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("session.json is a folder, not a file"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SessionTest, ConcurrentWritersLoseNoChange) {
  ASSERT_TRUE(save_session_file({}, json::array()));
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // The callback gets the session as stored at that moment. If two threads could read the
        // same state before either wrote, the later write would drop the other's entry and the
        // totals below would fall short.
        auto r = update_session_file([&](std::optional<Session> s) -> std::optional<Session> {
          if (!s) s = Session{{}, json::array()};
          s->sources.push_back(fmt::format("/{}/{}", t, i));
          s->items.push_back(i);
          return s;
        });
        // A failed ASSERT returns from the thread's function alone, so the other threads carry on
        // and join still works.
        ASSERT_TRUE(r.has_value()) << r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto s = load_session_file();
  ASSERT_TRUE(s);
  // Six threads with 25 rounds make 150 entries in both lists. The order in which threads take
  // turns isn't fixed, so the sizes are checked and not the contents.
  EXPECT_EQ(s->sources.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(s->items.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace tovimar
