/*
 * Covers the program's life from command line to exit, at three depths. Argument parsing and the
 * sandbox check are tested as plain functions. The core is then started and stopped inside the
 * test process over a headless shell, with its log and discovery file inspected afterwards. Last,
 * the built program is run as a child process and ended by signals, which must lead to the same
 * clean exit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "library/model.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
#include "support/xvfb.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child sees
// the same temporary HOME as the test.
extern char** environ;

namespace tovimar {
namespace {

// The last option with a usable value wins. The spaced form takes whatever word follows, so
// "--open-project --headless" names a project and does not set headless; with no word after it, it
// clears an earlier id. The "=" form with nothing behind it is ignored and keeps the earlier id.
TEST(CommandLine, OptionsFromArguments) {
  struct Row {
    std::vector<std::string> args;  // after the program's path
    bool headless;
    std::optional<std::string> project;
  } rows[] = {
      {{}, false, std::nullopt},
      {{"--headless"}, true, std::nullopt},
      {{"--headless", "--headless", "--verbose", "-x", "file"}, true, std::nullopt},
      {{"--open-project", "A"}, false, "A"},
      {{"--open-project=B"}, false, "B"},
      {{"--open-project", "A", "--open-project=B"}, false, "B"},
      {{"--open-project=B", "--open-project", "A"}, false, "A"},
      {{"--open-project=A", "--open-project"}, false, std::nullopt},
      {{"--open-project="}, false, std::nullopt},
      {{"--open-project=A", "--open-project="}, false, "A"},
      {{"--open-project", "--headless"}, false, "--headless"},
      {{"--open-project", ""}, false, ""},
      {{"--open-project=a=b c"}, false, "a=b c"},
      {{"--OPEN-PROJECT=A", "--open-projectA", "open-project=A"}, false, std::nullopt},
      {{"--headless", "--open-project", "p1", "--headless"}, true, "p1"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv{"/usr/bin/Tovimar"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    StartOptions o = parse_command_line(argv);
    std::string shown = fmt::format("{}", fmt::join(r.args, " "));
    EXPECT_EQ(o.headless, r.headless) << shown;
    EXPECT_EQ(o.open_project, r.project) << shown;
  }
  // The program's own path is never an option.
  EXPECT_TRUE(parse_command_line({"--headless"}).headless == false);
}

// Only the presence of the variable counts, and it is read anew on each call, so the answer
// changes within one process.
TEST(StoreBuild, RecognisedByTheEnvironmentOnEveryCall) {
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");
  EXPECT_FALSE(is_sandboxed());
  ::setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
  EXPECT_TRUE(is_sandboxed());  // an empty value counts
  ::setenv("APP_SANDBOX_CONTAINER_ID", "org.tovimar.desktop", 1);
  EXPECT_TRUE(is_sandboxed());
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");
  EXPECT_FALSE(is_sandboxed());
}

TEST(Core, StartsOverTheHeadlessShellAnswersCommandsAndExitsCleanly) {
  auto logs = log_dir();
  ASSERT_TRUE(logs);
  // Confirms that the log folder lies under the test root before anything is written to it.
  EXPECT_TRUE(logs->string().starts_with(test::test_root().string()));
  init_logging(*logs);
  ASSERT_TRUE(fs::exists(*logs / "Tovimar.log"));

  auto data = ensure_data_dir();
  ASSERT_TRUE(data);
  // Planted by hand so that its removal by stop_core can be seen below.
  test::write_text(*data / "api.json", R"({"port":1})");

  HeadlessShell shell;
  auto core = start_core(shell, StartOptions{.headless = true, .open_project = "p1"});
  EXPECT_EQ(core->options.open_project, "p1");
  EXPECT_EQ(*call_command(*core->app, "app_ready", json::object()), "Tovimar backend ready");
  EXPECT_EQ(call_command(*core->app, "app_ready ", json::object()).error(), "Command app_ready  not found");
  log_info("tovimar_lib::applog", "core test record");
  // Before any model is downloaded the embedder is asked for often: that is said once, as information.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ensure_embedder(core->app->state().embedder).error(), "模型未下载：siglip-b16。请在「设置」中下载模型后再试。");

  // The core is moved in, so it is gone after this call. Logging is shut down after it, because
  // stopping still writes the closing record.
  stop_core(std::move(core));
  EXPECT_FALSE(fs::exists(*data / "api.json"));  // the exit path removes the discovery file
  shutdown_logging();
  const std::string log = test::read_text(*logs / "Tovimar.log");
  EXPECT_NE(log.find("[INFO][tovimar_lib::applog] core test record"), std::string::npos);
  EXPECT_EQ(log.find("failed to load"), std::string::npos) << log;
  const std::string missing = "[INFO][tovimar_lib::index::model] embedder siglip-b16 is not downloaded yet";
  ASSERT_NE(log.find(missing), std::string::npos) << log;
  // Searches again from just past the first match: three requests for the embedder must leave one
  // record.
  EXPECT_EQ(log.find(missing, log.find(missing) + 1), std::string::npos) << "said more than once";
  // The last line records the clean end.
  EXPECT_NE(log.find("[INFO][tovimar_lib::applog] Tovimar quit cleanly"), std::string::npos) << log;
}

TEST(Core, ReopenShowsAHiddenWindowOnly) {
  for (bool visible : {false, true}) {
    HeadlessShell shell;
    if (visible) shell.show_main_window();
    auto core = start_core(shell, {});
    on_run_event(*core->app, RunEvent::reopen);
    EXPECT_TRUE(shell.visible());
    // Showing the window does not count as focusing it, so 0 means that reopen left a visible
    // window alone, and 1 that it raised a hidden one.
    EXPECT_EQ(shell.focus_count(), visible ? 0 : 1);
    stop_core(std::move(core));
  }
  // Nothing to remove and no data folder at all: the exit path stays quiet.
  HeadlessShell shell;
  auto core = start_core(shell, {});
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string home = std::getenv("HOME");
  ::setenv("HOME", "relative/home", 1);
  ::unsetenv("XDG_DATA_HOME");
  // With a relative HOME and no XDG_DATA_HOME there is no data folder to look in, and the exit
  // event must still get through.
  on_run_event(*core->app, RunEvent::exit);
  ::setenv("HOME", home.c_str(), 1);
  stop_core(std::move(core));
}

// The application program of this build tree (tests/ sits beside it).
std::string program_path() { return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Tovimar").string(); }

// The real program: started with the temporary HOME, stopped by a signal.
TEST(Program, QuitsCleanlyOnSignals) {
  // The program opens its window on a display of its own.
  test::Xvfb display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb is not available";
  for (int sig : {SIGTERM, SIGINT}) {
    auto logs = log_dir();
    auto data = ensure_data_dir();
    ASSERT_TRUE(logs && data);
    // Old logs are removed so that a log file appearing below can only come from this child, not
    // from an earlier test or the previous signal.
    fs::remove_all(*logs);
    test::write_text(*data / "api.json", "{}");

    std::string program = program_path();
    // posix_spawn wants mutable strings and a closing null pointer; program owns the first string
    // and outlives the call.
    char* argv[] = {program.data(), const_cast<char*>("--headless"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    // The log file is made after the signal handlers are in place.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A signal sent before the handlers are installed would end the child by the default action,
    // so the log file serves as the sign that it is ready.
    while (!fs::exists(*logs / "Tovimar.log") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(*logs / "Tovimar.log"));
    ASSERT_EQ(::kill(pid, sig), 0);

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED holds only if the process ended by itself; a child killed by the signal would fail
    // here, before its exit code is looked at.
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << " status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(*data / "api.json"));
  }
}

}  // namespace
}  // namespace tovimar
