#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tovimar {
namespace {

TEST(Dispatcher, AnswersKnownAndRefusesUnknownNames) {
  HeadlessShell shell;
  App app(shell);
  EXPECT_EQ(*call_command(app, "app_ready", json::object()), "Tovimar backend ready");
  bool answered = false;
  EXPECT_FALSE(dispatch_command(app, "App_Ready", json::object(), [&](Result<json>) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(call_command(app, "nope", json::object()).error(), "Command nope not found");
}

}  // namespace
}  // namespace tovimar
