/*
 * Exercises the path of a command from its name and JSON arguments, through a coroutine body, to a
 * single answer. Main commands go through a queue that runs them one at a time, while task
 * commands may overlap. Most tests use a table of small commands in a fixture, so that argument
 * checks, error texts and exceptions can be provoked at will. Failures that end a body or a
 * background task are also followed into the log file, which is read back from a temporary folder.
 */
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <regex>
#include <thread>

#include "app/dispatcher.hpp"
#include "log/log.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// Suspends the coroutine without blocking its thread. The timer lives in the coroutine frame, so
// it outlasts the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Names match exactly, so a changed case or a stray space makes a name unknown. For such a name
// dispatch_command returns false and leaves the responder uncalled; call_command turns that into
// the error text.
TEST(Dispatcher, AnswersKnownAndRefusesUnknownNames) {
  HeadlessShell shell;
  App app(shell);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*call_command(app, "app_ready", json::object()), "Tovimar backend ready");
  for (const char* name : {"App_Ready", "app_ready ", " app_ready", "", "nope"}) {
    bool answered = false;
    EXPECT_FALSE(dispatch_command(app, name, json::object(), [&](Result<json>) { answered = true; })) << name;
    EXPECT_FALSE(answered);
    EXPECT_EQ(call_command(app, name, json::object()).error(), fmt::format("Command {} not found", name));
  }
}

// Commands shaped like the real ones, whose bodies count how often they ran.
struct Fixture {
  HeadlessShell shell;
  App app{shell, 3};
  CommandTable table;
  // Bodies raise this only after reading their arguments, so a refused argument must leave it
  // unchanged. It is atomic because task bodies may run on other threads.
  std::atomic<int> ran{0};

  Fixture() {
    table.add({"reveal_item", {"path"}, Runs::main, [this](CommandContext& c) -> asio::awaitable<Result<json>> {
                 auto path = c.arg<std::string>("path");
                 ++ran;
                 co_return json(path);
               }});
    table.add({"set_item_meta", {"path", "tags", "rating"}, Runs::main,
               [this](CommandContext& c) -> asio::awaitable<Result<json>> {
                 auto path = c.arg<std::string>("path");
                 auto tags = c.arg<std::vector<std::string>>("tags");
                 auto rating = c.arg<std::uint8_t>("rating");
                 ++ran;
                 co_return json{{"path", path}, {"tags", tags}, {"rating", rating}};
               }});
    // The declared keys include "state", which the body does not read, so calls may leave it out.
    // query is required, while topK and folder come back as null when absent.
    table.add({"search", {"state", "query", "topK", "folder"}, Runs::task,
               [this](CommandContext& c) -> asio::awaitable<Result<json>> {
                 auto query = c.arg<std::string>("query");
                 auto top_k = c.opt<std::uint32_t>("topK");
                 auto folder = c.opt<std::string>("folder");
                 ++ran;
                 co_return json{{"query", query}, {"topK", top_k ? json(*top_k) : json()},
                                {"folder", folder ? json(*folder) : json()}};
               }});
    table.add({"fails", {}, Runs::task, [](CommandContext&) -> asio::awaitable<Result<json>> {
                 co_return fail("模型未下载：x。请在「设置」中下载模型后再试。");
               }});
    // The unreachable co_return is what makes this lambda a coroutine. Without it the throw would
    // happen in the plain call, before there was an awaitable to run.
    table.add({"throws_main", {}, Runs::main, [](CommandContext&) -> asio::awaitable<Result<json>> {
                 throw std::runtime_error("kaput");
                 co_return json();
               }});
    // Throws after a suspension, and throws an int, so the exception arrives on resumption and has
    // no what() text to answer with.
    table.add({"throws_task", {}, Runs::task, [](CommandContext&) -> asio::awaitable<Result<json>> {
                 co_await sleep_for(1ms);
                 throw 7;
               }});
  }
  Result<json> call(std::string_view name, json args) { return call_command(app, table, name, std::move(args)); }
};

// The wording separates a wrong type from a wrong value: the string "5" is an invalid type for u8,
// while 300 is an integer above 255 and so an invalid value. An element inside a list is reported
// under the name of the list's argument.
TEST(Dispatcher, ArgumentRefusalsUseTheExactTextsAndTheBodyDoesNotRun) {
  Fixture f;
  struct Row {
    const char* name;
    const char* args;
    const char* error;
  } rows[] = {
      {"reveal_item", "{}", "invalid args `path` for command `reveal_item`: command reveal_item missing required key path"},
      {"reveal_item", "null", "invalid args `path` for command `reveal_item`: command reveal_item missing required key path"},
      {"reveal_item", R"({"Path":"/a"})",
       "invalid args `path` for command `reveal_item`: command reveal_item missing required key path"},
      {"reveal_item", R"({"path":null})", "invalid args `path` for command `reveal_item`: invalid type: null, expected a string"},
      {"set_item_meta", R"({"path":"/a","tags":["x"],"rating":"5"})",
       "invalid args `rating` for command `set_item_meta`: invalid type: string \"5\", expected u8"},
      {"set_item_meta", R"({"path":"/a","tags":["x"],"rating":300})",
       "invalid args `rating` for command `set_item_meta`: invalid value: integer `300`, expected u8"},
      {"set_item_meta", R"({"path":"/a","tags":["x",2],"rating":"bad too"})",
       "invalid args `tags` for command `set_item_meta`: invalid type: integer `2`, expected a string"},
      // The first failing argument in key order is the one named.
      {"set_item_meta", R"({"rating":"5","tags":{},"path":1})",
       "invalid args `path` for command `set_item_meta`: invalid type: integer `1`, expected a string"},
      {"search", R"({"query":"dog","topK":-3})",
       "invalid args `topK` for command `search`: invalid value: integer `-3`, expected u32"},
      {"search", R"({"topK":3})", "invalid args `query` for command `search`: command search missing required key query"},
  };
  for (const auto& r : rows) {
    auto answer = f.call(r.name, json::parse(r.args));
    ASSERT_FALSE(answer) << r.args;
    EXPECT_EQ(answer.error(), r.error);
  }
  // The counter is still zero after all the rows, so no refused call got past reading its
  // arguments.
  EXPECT_EQ(f.ran, 0);
}

TEST(Dispatcher, AnswersValuesAndBodyErrors) {
  Fixture f;
  // Members no argument reads are ignored; a null or missing optional is absent.
  EXPECT_EQ(*f.call("reveal_item", {{"path", "/a.mp4"}, {"kind", "clip"}}), "/a.mp4");
  EXPECT_EQ(*f.call("set_item_meta", {{"path", "/a"}, {"tags", {"x"}}, {"rating", 5}}),
            json({{"path", "/a"}, {"tags", {"x"}}, {"rating", 5}}));
  EXPECT_EQ(*f.call("search", {{"query", "dog"}, {"topK", nullptr}}),
            json({{"query", "dog"}, {"topK", nullptr}, {"folder", nullptr}}));
  EXPECT_EQ(*f.call("search", {{"query", "dog"}, {"topK", 5}, {"folder", "/v"}}),
            json({{"query", "dog"}, {"topK", 5}, {"folder", "/v"}}));
  EXPECT_EQ(f.call("fails", json::object()).error(), "模型未下载：x。请在「设置」中下载模型后再试。");
  // One for each of the four successful calls; "fails" returns its error without counting.
  EXPECT_EQ(f.ran, 4);
}

TEST(Dispatcher, AnExceptionInABodyIsLoggedAsAPanicAndAnswered) {
  std::filesystem::path logs = test::make_temp_dir("logs");
  init_logging(logs);
  Fixture f;
  // A std::exception answers with its what() text, while the int from throws_task can only be
  // answered with the command's name.
  EXPECT_EQ(f.call("throws_main", json::object()).error(), "kaput");
  EXPECT_EQ(f.call("throws_task", json::object()).error(), "command throws_task failed");
  // The queue of main-thread commands keeps going.
  EXPECT_EQ(*f.call("reveal_item", {{"path", "/b"}}), "/b");
  // Logging is shut down before the file is read, so the panic record has been written by then.
  shutdown_logging();
  std::string log = test::read_text(logs / "Tovimar.log");
  // In this raw string \\n matches a backslash followed by the letter n, while the final \n
  // matches a real line end. The break inside the message is thus expected in escaped form, which
  // keeps a panic on one log line.
  std::regex panic_line(R"(\[ERROR\]\[tovimar_lib::applog\] panic in thread '[^']+': panicked at [^\n]+:\\nkaput\n)");
  EXPECT_TRUE(std::regex_search(log, panic_line)) << log;
}

TEST(Dispatcher, AFailedBackgroundTaskIsNamedInItsPanicLine) {
  std::filesystem::path logs = test::make_temp_dir("logs");
  init_logging(logs);
  {
    // The inner block destroys the app before logging is shut down, so its tasks cannot outlive
    // the log they write to.
    HeadlessShell shell;
    App app(shell);
    app.spawn("folder_watch_task", []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("inotify gone");
    });
    // Having no co_ keyword, this is an ordinary function that throws while the awaitable is being
    // made, unlike the task above, which fails after it has resumed. An int carries no text, so
    // the line ends with the task's name.
    app.spawn("quiet_task", []() -> asio::awaitable<void> { throw 7; });
    // The lines are written by the tasks' completion handlers; wait until both are there.
    const std::regex named(R"(panic in thread '[^']+': panicked at [^\n]+:\\nfolder_watch_task: inotify gone\n)");
    const std::regex bare(R"(panic in thread '[^']+': panicked at [^\n]+:\\nquiet_task\n)");
    // The deadline only bounds a failing run; the loop ends as soon as both lines are found.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string log;
    do {
      std::this_thread::sleep_for(2ms);
      log = test::read_text(logs / "Tovimar.log");
    } while (!(std::regex_search(log, named) && std::regex_search(log, bare)) &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(std::regex_search(log, named)) << log;
    EXPECT_TRUE(std::regex_search(log, bare)) << log;
  }
  shutdown_logging();
}

TEST(Dispatcher, MainThreadCommandsRunOneAtATimeInDispatchOrder) {
  Fixture f;
  std::mutex m;
  std::vector<int> started, ended;
  std::atomic<int> inside{0}, most_inside{0};
  CommandTable table;
  // inside rises on entry and falls before the answer, so most_inside above 1 would mean that two
  // bodies overlapped.
  table.add({"step", {"n"}, Runs::main, [&](CommandContext& c) -> asio::awaitable<Result<json>> {
               int n = c.arg<int>("n");
               int now = ++inside;
               most_inside = std::max(most_inside.load(), now);
               {
                 std::lock_guard l(m);
                 started.push_back(n);
               }
               // Steps 0, 3, 6 and so on wait 5 ms and the others 0. If a wait let the next
               // command in, step 1 could finish before step 0 and the recorded order would break.
               co_await sleep_for(std::chrono::milliseconds(n % 3 == 0 ? 5 : 0));  // waits do not let others in
               {
                 std::lock_guard l(m);
                 ended.push_back(n);
               }
               --inside;
               co_return json(n);
             }});
  constexpr int kCount = 30;
  std::vector<std::promise<Result<json>>> answers(kCount);
  // Sized once and never grown, since atomics cannot be moved.
  std::vector<std::atomic<int>> calls(kCount);
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(dispatch_command(f.app, table, "step", {{"n", i}}, [&, i](Result<json> r) {
      // A promise throws when it is set twice, so only the first answer is stored; the counter
      // still records a second one for the check at the end.
      if (++calls[i] == 1) answers[i].set_value(std::move(r));
    }));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(*answers[i].get_future().get(), i);
  std::vector<int> order(kCount);
  std::iota(order.begin(), order.end(), 0);
  EXPECT_EQ(started, order);
  EXPECT_EQ(ended, order);
  EXPECT_EQ(most_inside, 1);
  // A main-thread command answers before the next one starts, so once a command
  // queued after them all has answered, any second answer would have arrived.
  EXPECT_EQ(*call_command(f.app, table, "step", {{"n", kCount}}), kCount);
  for (auto& c : calls) EXPECT_EQ(c, 1);  // exactly one answer each
}

TEST(Dispatcher, TaskCommandsRunConcurrentlyAndEachAnswersOnce) {
  Fixture f;
  std::atomic<int> arrived{0};
  CommandTable table;
  // Each waits (up to a generous deadline) until the other one has started too.
  table.add({"meet", {}, Runs::task, [&](CommandContext&) -> asio::awaitable<Result<json>> {
               ++arrived;
               auto deadline = std::chrono::steady_clock::now() + 20s;
               while (arrived < 2 && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
               co_return json(arrived >= 2);
             }});
  // call_command blocks until the answer comes, so each call needs a thread of its own. If the
  // tasks ran one after the other, the first would use up its 20 seconds alone and answer false.
  auto a = std::async(std::launch::async, [&] { return call_command(f.app, table, "meet", json::object()); });
  auto b = std::async(std::launch::async, [&] { return call_command(f.app, table, "meet", json::object()); });
  EXPECT_EQ(*a.get(), true);
  EXPECT_EQ(*b.get(), true);
}

TEST(Dispatcher, AResponderThatThrowsDoesNotStopTheQueue) {
  Fixture f;
  // The first command's answer is thrown back by its responder. The second goes through the same
  // main queue and can only answer if that queue is still running.
  ASSERT_TRUE(dispatch_command(f.app, f.table, "reveal_item", {{"path", "/a"}},
                               [](Result<json>) { throw std::runtime_error("bridge gone"); }));
  EXPECT_EQ(*f.call("reveal_item", {{"path", "/b"}}), "/b");
}

}  // namespace
}  // namespace tovimar
