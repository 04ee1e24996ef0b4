/*
 * Checks the settings file from both sides: through commands dispatched on an App and through
 * load_settings directly. Most tests plant or save settings.json in the data folder on disk, then
 * compare the file text, the command's answer or the loaded struct. Because that folder is shared
 * state, the fixture empties the app folders before each test. Reading is lenient member by
 * member, while saving refuses the whole argument, and a save can also touch its neighbours: a new
 * model removes the session and source lists, and an unusable old file is moved aside.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/dispatcher.hpp"
#include "platform/base_dirs.hpp"
#include "library/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
#include "support/plain_result.hpp"

namespace tovimar {
namespace {

// The shell is declared before the app because the app is built from it: members are constructed
// in this order and destroyed in reverse. Both exist before SetUp clears the folders.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }
  fs::path data() { return *data_dir(); }
  HeadlessShell shell;
  App app{shell, 2};
};

// The full answer of get_settings when nothing usable is stored. A changed default must be changed
// here and in the literal texts below, such as the saved voice_id.
json defaults_json() {
  return json{{"onboarded", false},   {"model_id", "siglip-b16"}, {"language", ""},  {"chat_mode", ""},
              {"chat_base_url", ""},  {"chat_api_key", ""},       {"chat_model", ""}, {"voice_id", "aria"}};
}

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  EXPECT_EQ(*call_command(app, "get_settings", json::object()), defaults_json());
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

TEST_F(SettingsTest, SaveWritesExactTextOwnerOnlyAndReadsBack) {
  // The input leaves out voice_id, adds an unknown member and puts a quote and a line break in the
  // key, so one save shows defaulting, dropping and escaping together.
  json in = {{"onboarded", true},  {"model_id", "clip-vit"},         {"language", "zh-CN"},
             {"chat_mode", "openai"}, {"chat_base_url", "http://x/v1"}, {"chat_api_key", "k\"1\n"},
             {"chat_model", "m"},  {"extra", 1}};
  ASSERT_EQ(*call_command(app, "save_settings", {{"settings", in}}), json(nullptr));
  // Compared byte for byte: two-space indentation, the record's own member order rather than the
  // alphabet's, and no line break at the end.
  EXPECT_EQ(test::read_text(data() / "settings.json"),
            "{\n"
            "  \"onboarded\": true,\n"
            "  \"model_id\": \"clip-vit\",\n"
            "  \"language\": \"zh-CN\",\n"
            "  \"chat_mode\": \"openai\",\n"
            "  \"chat_base_url\": \"http://x/v1\",\n"
            "  \"chat_api_key\": \"k\\\"1\\n\",\n"
            "  \"chat_model\": \"m\",\n"
            "  \"voice_id\": \"aria\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((data() / "settings.json").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. Only the owner may read or write, since the
  // file holds chat_api_key as plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  json expected = in;
  expected.erase("extra");
  expected["voice_id"] = "aria";
  EXPECT_EQ(*call_command(app, "get_settings", json::object()), expected);
}

TEST_F(SettingsTest, FileMembersFallBackOneByOne) {
  struct Case {
    const char* text;
    // Applied to a default Settings, so a row with an empty function demands that every member
    // stays at its default.
    std::function<void(Settings&)> expect;  // changes from the defaults
  };
  // A null or wrongly typed member loses only itself, and unknown members are ignored. An array is
  // read by position: [true,"m3"] sets onboarded and model_id and leaves the rest. A repeated key,
  // trailing text, truncated JSON, a bare string or an empty file discards everything, so even the
  // valid model_id "a" before " x" is lost.
  std::vector<Case> cases = {
      {R"({"model_id":"m2"})", [](Settings& s) { s.model_id = "m2"; }},
      {R"({"language":null,"model_id":"m2"})", [](Settings& s) { s.model_id = "m2"; }},
      {R"({"onboarded":"yes","voice_id":"v"})", [](Settings& s) { s.voice_id = "v"; }},
      {R"({"extra":{"a":[1]},"chat_mode":"openai"})", [](Settings& s) { s.chat_mode = "openai"; }},
      {R"(  {"chat_model":5,"chat_api_key":"k"}  )", [](Settings& s) { s.chat_api_key = "k"; }},
      {R"([true,"m3"])", [](Settings& s) { s.onboarded = true; s.model_id = "m3"; }},
      {R"({"model_id":"a","model_id":"b"})", [](Settings&) {}},
      {R"({"model_id":"a"} x)", [](Settings&) {}},
      {R"({"model_id":)", [](Settings&) {}},
      {R"("siglip")", [](Settings&) {}},
      {"", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(data() / "settings.json", c.text);
    Settings expected;
    c.expect(expected);
    EXPECT_EQ(load_settings(), expected);
  }
}

TEST_F(SettingsTest, BadArgumentIsRefusedAndNothingChanges) {
  // Gives the refused saves below something to damage. It also shows that a save may leave members
  // out.
  ASSERT_TRUE(call_command(app, "save_settings", {{"settings", {{"model_id", "keep"}}}}));
  std::string before = test::read_text(data() / "settings.json");
  struct Case {
    json args;
    std::string error;
  };
  // Unlike reading the file, one bad member refuses the whole save: in the third row the valid
  // model_id "x" must not be stored because language is null.
  std::vector<Case> cases = {
      {json::object(),
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {{{"settings", {{"onboarded", "yes"}}}},
       "invalid args `settings` for command `save_settings`: invalid type: string \"yes\", expected a boolean"},
      {{{"settings", {{"model_id", "x"}, {"language", nullptr}}}},
       "invalid args `settings` for command `save_settings`: invalid type: null, expected a string"},
      {{{"settings", 3}},
       "invalid args `settings` for command `save_settings`: invalid type: integer `3`, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto r = call_command(app, "save_settings", c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked once after all rows, so a write by any of them would show here.
  EXPECT_EQ(test::read_text(data() / "settings.json"), before);
}

TEST_F(SettingsTest, ModelChangeStartsTheLibraryAfresh) {
  auto plant = [&] {
    test::write_text(data() / "session.json", R"({"sources":[],"items":null})");
    test::write_text(data() / "sources.json", "[]");
  };
  // Only model_id is sent; the other members take their defaults on each save.
  auto save_model = [&](const char* model) {
    return call_command(app, "save_settings", {{"settings", {{"model_id", model}}}});
  };
  // A fresh installation already uses the default model.
  plant();
  // No settings file exists yet, so the comparison is with the default model, and saving that same
  // name must keep the planted files.
  ASSERT_TRUE(save_model("siglip-b16"));
  EXPECT_TRUE(fs::exists(data() / "session.json"));
  EXPECT_TRUE(fs::exists(data() / "sources.json"));

  // Letter case alone is a different model.
  ASSERT_TRUE(save_model("SigLIP-b16"));
  EXPECT_FALSE(fs::exists(data() / "session.json"));
  EXPECT_FALSE(fs::exists(data() / "sources.json"));
  // With session.json gone the session reads as null, not as an error.
  EXPECT_EQ(*call_command(app, "load_session", json::object()), json(nullptr));

  // Missing files are passed over silently.
  ASSERT_TRUE(save_model("other"));
}

TEST_F(SettingsTest, UnusableFileIsKeptAsideWithoutLoggingItsContent) {
  // Unreadable as a whole, and readable with one member dropped: both are moved
  // aside before the save replaces them.
  for (const char* old : {R"({"chat_api_key": "sk-old-secret", oops)",
                          R"({"chat_api_key": "sk-old-secret", "onboarded": "no"})"}) {
    // Cleared on each pass, otherwise the file moved aside in the first pass would be counted in
    // the second.
    test::clear_app_dirs();
    test::write_text(data() / "settings.json", old);
    ::testing::internal::CaptureStdout();
    // The old and the new key share the "sk-" prefix, so one search of the log finds a leak of
    // either.
    auto r = call_command(app, "save_settings", {{"settings", {{"chat_api_key", "sk-new-secret"}}}});
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(log.find("sk-"), std::string::npos) << log;
    EXPECT_NE(log.find("moved aside"), std::string::npos) << log;
    int aside = 0;
    for (auto& e : fs::directory_iterator(data())) {
      // Matched by prefix only, because the rest of the name varies. The kept copy must hold the
      // old bytes unchanged.
      if (e.path().filename().string().starts_with("settings.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(test::read_text(e.path()), old);
      }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(load_settings().chat_api_key, "sk-new-secret");
  }
}

TEST_F(SettingsTest, NoDataFolder) {
  // A data folder that cannot be created: readers get defaults, writers answer the Part's texts.
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/proc/tovimar-no-such-place", 1);
  struct Case {
    const char* command;
    json args;
    // Holds either the expected answer or, through fail, the expected error text.
    Result<json> expected;
  };
  // The fixture's app already exists when the variable changes, so these rows also need the folder
  // to be looked up when a command runs, not when the app is built.
  std::vector<Case> cases = {
      {"get_settings", json::object(), defaults_json()},
      {"save_settings", {{"settings", json::object()}}, fail("无法定位配置目录")},
      {"load_session", json::object(), json(nullptr)},
      {"save_session", {{"sources", json::array()}, {"items", nullptr}}, fail("无法定位数据目录")},
      {"get_item_meta", {{"path", "/a"}}, json{{"tags", json::array()}, {"rating", 0}}},
      {"set_item_meta", {{"path", "/a"}, {"tags", {"t"}}, {"rating", 1}}, fail("无法定位数据目录")},
      {"set_item_title", {{"path", "/a"}, {"title", "t"}}, fail("无法定位数据目录")},
      {"list_item_titles", json::object(), json::object()},
      {"list_sources", json::object(), json::array()},
  };
  for (const auto& c : cases) {
    // Both sides pass through plain, so answers and errors go through the same comparison.
    EXPECT_EQ(plain(call_command(app, c.command, c.args)), plain(c.expected)) << c.command;
  }
  ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tovimar
