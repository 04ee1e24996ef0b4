// The sharing panel's commands through the command table, with sharing off.
#include <gtest/gtest.h>

#include <regex>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

class ShareCommands : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }
  HeadlessShell shell_;
  App app_{shell_, 2};
};

// Follows the settings through one App: the defaults, an update that changes nothing, a typed code
// and a fresh one. The steps build on each other.
TEST_F(ShareCommands, StatusUpdateAndNewCode) {
  auto status = call_command(app_, "share_status", json::object());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["available"], true);
  EXPECT_EQ((*status)["enabled"], false);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_EQ((*status)["port"], 7319);
  EXPECT_EQ((*status)["urls"], json::array());
  EXPECT_TRUE((*status)["error"].is_null());
  const std::string code = (*status)["code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}")));

  // A null member means "leave as it is", so the generated code must come back unchanged.
  auto same = call_command(app_, "share_update", json{{"enabled", nullptr}, {"port", nullptr}, {"code", nullptr}});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["code"], code);

  // The spaces around a typed code are trimmed and the one inside is kept. 1024 is the lowest port
  // accepted.
  auto typed = call_command(app_, "share_update", json{{"code", "  open sesame  "}, {"port", 1024}});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ((*typed)["code"], "open sesame");
  EXPECT_EQ((*typed)["port"], 1024);

  auto fresh = call_command(app_, "share_new_code", json::object());
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)["code"], "open sesame");
  EXPECT_TRUE(std::regex_match((*fresh)["code"].get<std::string>(), std::regex("[0-9]{6}")));
  EXPECT_EQ((*fresh)["running"], false) << "a new code while sharing is off starts nothing";
}

TEST_F(ShareCommands, RefusalsChangeNothing) {
  auto before = call_command(app_, "share_status", json::object());
  ASSERT_TRUE(before);
  struct Case {
    json args;
    std::string error;
  };
  // Port 1023 can be read as a port and is refused by the range rule; its message wins although
  // "x" is too short as well. 65536, -1 and "yes" already fail while the arguments are read, so
  // the message names the argument. "ab\tcd" is long enough with five characters and is refused
  // for its tab.
  const Case cases[] = {
      {json{{"port", 1023}, {"code", "x"}}, "Use a port between 1024 and 65535."},
      {json{{"code", "abc"}}, "The access code must be 4-64 characters."},
      {json{{"code", "ab\tcd"}}, "The access code must be 4-64 characters."},
      {json{{"port", 65536}}, "invalid args `port` for command `share_update`"},
      {json{{"port", -1}}, "invalid args `port` for command `share_update`"},
      {json{{"enabled", "yes"}}, "invalid args `enabled` for command `share_update`"},
  };
  for (const auto& c : cases) {
    auto r = call_command(app_, "share_update", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // Comparing the whole status also shows that asking for it does not itself change the code or
  // the port.
  auto after = call_command(app_, "share_status", json::object());
  EXPECT_EQ(*before, *after);
}

}  // namespace
}  // namespace tovimar
