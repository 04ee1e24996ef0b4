/*
 * Follows a project id from the command line to the page, and checks what start-up does to the
 * window. An id given by a launch is announced as an open-project event and also kept pending
 * until take_pending_open collects it, so a page that missed the event can still ask. The set-up
 * tests then compare the shell's state in window mode and menu-bar mode.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/open_project.hpp"
#include "app/setup.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
#include "index/watch.hpp"

namespace tovimar {
namespace {

// The shell keeps events from its creation on, so callers compare the count before and after a
// step.
std::vector<std::string> open_events(HeadlessShell& shell) {
  std::vector<std::string> ids;
  for (const auto& e : shell.events_named("open-project")) ids.push_back(e.payload.get<std::string>());
  return ids;
}

TEST(OpenProject, PendingIdIsTakenOnceAndLaterLaunchesAct) {
  HeadlessShell shell;
  App app(shell);
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> opened;
    bool focused;
  };
  // Headless alone leaves the focus as it was, but a project id brings the window forward even
  // then. A trailing --open-project without a value cancels the earlier Q, while an empty argument
  // after it counts as an id.
  const Case cases[] = {
      {{"Tovimar"}, std::nullopt, true},
      {{"Tovimar", "--headless"}, std::nullopt, false},
      {{"Tovimar", "--headless", "--open-project", "P"}, "P", true},
      {{"Tovimar", "--open-project=Q", "--open-project"}, std::nullopt, true},
      {{"Tovimar", "--open-project", ""}, "", true},
  };
  for (const auto& c : cases) {
    int focus_before = shell.focus_count();
    auto events_before = open_events(shell).size();
    on_second_instance(app, c.argv);
    auto events = open_events(shell);
    if (c.opened) {
      ASSERT_EQ(events.size(), events_before + 1) << c.argv.back();
      EXPECT_EQ(events.back(), *c.opened);
      EXPECT_EQ(*call_command(app, "take_pending_open", json::object()), json(*c.opened));
    } else {
      EXPECT_EQ(events.size(), events_before) << c.argv.back();
    }
    EXPECT_EQ(shell.focus_count() > focus_before, c.focused) << c.argv.back();
    // Nothing may be pending now, whether the case had no id or the take above has just used it
    // up.
    EXPECT_EQ(*call_command(app, "take_pending_open", json::object()), json(nullptr));
  }

  // Two ids before the interface takes one: the later one wins.
  open_project(app, "A");
  open_project(app, "B");
  EXPECT_EQ(*call_command(app, "take_pending_open", json::object()), "B");
  EXPECT_EQ(*call_command(app, "take_pending_open", json::object()), json(nullptr));
}

TEST(Setup, WindowAndMenuBarModes) {
  {
    HeadlessShell shell;
    App app(shell);
    setup_app(app, StartOptions{false, std::nullopt});
    EXPECT_TRUE(shell.visible());
    EXPECT_FALSE(shell.accessory());
    EXPECT_FALSE(shell.hides_on_close());
    EXPECT_FALSE(shell.tray_status().has_value());
    EXPECT_TRUE(fs::is_directory(*cache_dir() / "thumbs"));
    EXPECT_TRUE(fs::is_directory(*cache_dir() / "frames"));
  }
  {
    HeadlessShell shell;
    App app(shell);
    setup_app(app, StartOptions{true, std::nullopt});
    EXPECT_FALSE(shell.visible());
    EXPECT_TRUE(shell.accessory());
    EXPECT_TRUE(shell.hides_on_close());
    EXPECT_EQ(shell.tray_status(), "Tovimar: Idle");
    // Choosing "open" in the tray undoes the menu-bar state: the window shows and the app stops
    // being an accessory.
    on_tray_menu(app, "open");
    EXPECT_TRUE(shell.visible());
    EXPECT_FALSE(shell.accessory());
  }
  {
    // Menu-bar mode with a project: the window comes back and the page hears of it.
    HeadlessShell shell;
    App app(shell);
    setup_app(app, StartOptions{true, "P"});
    EXPECT_TRUE(shell.visible());
    EXPECT_EQ(open_events(shell), std::vector<std::string>{"P"});
  }
}

TEST(Setup, StartupLineNamesVersionSystemAndModel) {
  std::string line = startup_line();
  EXPECT_TRUE(line.starts_with("Tovimar 1.6.1 starting: os=linux ")) << line;
  EXPECT_NE(line.find(", model=siglip-b16, mas=false"), std::string::npos) << line;
  EXPECT_NE(line.find(" GB, "), std::string::npos) << line;
}

}  // namespace
}  // namespace tovimar
