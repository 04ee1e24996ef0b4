#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/open_project.hpp"
#include "platform/base_dirs.hpp"
#include "platform/single_instance.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/program.hpp"
#include "support/test_env.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace tovimar {
namespace {

using namespace std::chrono_literals;

using test::program_path;
using test::wait_exit;

// A later launch hands its arguments to the running instance and exits 0.
TEST(SingleInstance, LaterLaunchHandsOverItsProject) {
  HeadlessShell shell;
  App app(shell);
  bool handed = false;
  auto first = SingleInstance::acquire(
      {"Tovimar"}, [&](std::vector<std::string> argv) { on_second_instance(app, argv); }, handed);
  ASSERT_TRUE(first && *first);
  ASSERT_FALSE(handed);

  pid_t later = test::spawn_program({program_path(), "--open-project", "P"});
  ASSERT_GT(later, 0);
  EXPECT_EQ(wait_exit(later), 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (shell.events_named("open-project").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  auto events = shell.events_named("open-project");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "P");
  EXPECT_EQ(*call_command(app, "take_pending_open", json::object()), "P");
  EXPECT_EQ(*call_command(app, "take_pending_open", json::object()), json(nullptr));
  // The later launch touched nothing of ours: no log file, no discovery file of its own.
  EXPECT_FALSE(fs::exists(*log_dir() / "Tovimar.log"));
}

// Menu-bar mode: no visible window, a status icon; SIGTERM runs the exit path.
TEST(Program, MenuBarModeShowsNoWindowAndQuitsOnSignal) {
  test::Xvfb display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto data = *ensure_data_dir();
  pid_t pid = test::spawn_program({program_path(), "--headless"});
  ASSERT_GT(pid, 0);
  // The start-up line is logged by the setup step, after the window (if any) would
  // have been shown. The local API starts beside it and writes its discovery file
  // once it listens, which on a busy machine may come a little later.
  const std::string started = "[INFO][tovimar_lib::applog] Tovimar 1.6.1 starting: os=linux";
  auto until = std::chrono::steady_clock::now() + 60s;
  auto log_path = *log_dir() / "Tovimar.log";
  auto has_started = [&] { return fs::exists(log_path) && test::read_text(log_path).find(started) != std::string::npos; };
  while (!has_started() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(has_started()) << (fs::exists(log_path) ? test::read_text(log_path) : "no log");
  while (!fs::exists(data / "api.json") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(data / "api.json"));
  std::this_thread::sleep_for(500ms);  // let the window (if any) map
  std::string visible = "DISPLAY=" + display.display() + " xdotool search --onlyvisible --name '^Tovimar$' >/dev/null 2>&1";
  EXPECT_NE(std::system(visible.c_str()), 0) << "a Tovimar window is visible in menu-bar mode";

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_FALSE(fs::exists(data / "api.json"));
}

// Window mode: the window is visible.
TEST(Program, WindowModeShowsTheWindow) {
  test::Xvfb display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb is not available";
  pid_t pid = test::spawn_program({program_path()});
  ASSERT_GT(pid, 0);
  std::string visible = "DISPLAY=" + display.display() + " xdotool search --onlyvisible --name '^Tovimar$' >/dev/null 2>&1";
  auto until = std::chrono::steady_clock::now() + 60s;
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < until) {
    shown = std::system(visible.c_str()) == 0;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
}  // namespace tovimar
