// The data folder's JSON state files when what stands at their path is not what
// their reader expects: checked at the first read, never quoted in the log.
#include <gtest/gtest.h>

#include <functional>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "library/item_meta.hpp"
#include "library/pending_imports.hpp"
#include "library/session.hpp"
#include "library/settings.hpp"
#include "library/sources.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

// One state file: how the application reads it (true: something was read) and saves it.
struct StateFile {
  std::string name;
  std::function<bool()> read;
  std::function<Status(App&)> save;
  std::string wrong_shape;  // valid JSON that is not this file's record
  // Settings with one unusable member are written again at once with the other
  // members kept; every other file stays away until it is saved.
  bool rewritten_at_read = false;
};

std::vector<StateFile> state_files() {
  return {
      {"settings.json", [] { return load_settings().model_id != default_model_id(); },
       [](App& app) -> Status {
         auto r = call_command(app, "save_settings", {{"settings", {{"model_id", "m2"}}}});
         if (!r) return fail(r.error());
         return {};
       },
       R"({"model_id": ["/home/u/PRIVATE-VALUE"]})", true},
      {"sources.json", [] { return !load_sources().empty(); }, [](App&) { return write_sources({"/v"}); },
       R"(["/home/u/PRIVATE-VALUE", 5])"},
      {"excluded.json", [] { return !load_excluded().empty(); }, [](App&) { return add_excluded({"/v/a.mp4"}); },
       R"({"/home/u/PRIVATE-VALUE": 1})"},
      {"session.json", [] { return load_session_file().has_value(); },
       [](App&) { return save_session_file({"/v"}, json::array()); }, R"({"sources": "/home/u/PRIVATE-VALUE"})"},
      {"pending_imports.json", [] { return !read_pending_imports().empty(); },
       [](App&) -> Status {
         set_pending_import("/v", PendingStage::scan);  // logs its failures, never answers them
         return read_pending_imports().empty() ? fail("not written") : Status{};
       },
       R"({"/home/u/PRIVATE-VALUE": "PRIVATE-STAGE"})"},
      {"item_meta.json", [] { return !read_item_meta().empty(); },
       [](App&) { return set_item_meta("/v/a.mp4", {"tag"}, 3); }, R"(["/home/u/PRIVATE-VALUE"])"},
  };
}

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    logs_ = test::make_temp_dir("logs");
    init_logging(logs_);
  }
  std::string log() {
    shutdown_logging();
    auto text = test::read_text(logs_ / "Tovimar.log");
    init_logging(logs_);
    return text;
  }
  static std::vector<fs::path> moved_aside(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) out.push_back(e.path());
    return out;
  }
  HeadlessShell shell_;
  App app_{shell_, 2};
  fs::path logs_;
};

TEST_F(StateFiles, CorruptFilesAreMovedAsideAtTheirFirstReadAndNeverQuoted) {
  for (const auto& f : state_files()) {
    for (std::string text : {std::string(R"({"k": "/home/u/PRIVATE-VALUE)"), f.wrong_shape}) {
      SCOPED_TRACE(f.name + " holding " + text);
      fs::path path = *ensure_data_dir() / f.name;
      for (const auto& p : moved_aside(path)) fs::remove(p);
      test::write_text(path, text);
      EXPECT_FALSE(f.read());
      if (f.rewritten_at_read && text == f.wrong_shape)
        EXPECT_EQ(test::read_text(path).find("PRIVATE"), std::string::npos);
      else
        EXPECT_FALSE(fs::exists(path)) << "left in place after it was read";
      auto aside = moved_aside(path);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(test::read_text(aside[0]), text);
      std::string logged = log();
      EXPECT_NE(logged.find(f.name + " could not be read ("), std::string::npos) << logged;
      EXPECT_EQ(logged.find("PRIVATE"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("last read"), std::string::npos) << logged;
    }
  }
  // Text that is not JSON is described by its position.
  EXPECT_NE(log().find("parse error at line 1, column"), std::string::npos);
}

TEST_F(StateFiles, FoldersAndLinksInTheirPlaceAreReportedAndLeftAlone) {
  auto elsewhere = test::make_temp_dir("elsewhere") / "target.json";
  for (const auto& f : state_files()) {
    SCOPED_TRACE(f.name);
    fs::path path = *ensure_data_dir() / f.name;

    fs::create_directories(path / "inside");
    EXPECT_FALSE(f.read());
    auto saved = f.save(app_);
    EXPECT_FALSE(saved) << "a save over a folder answered success";
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_TRUE(moved_aside(path).empty());
    EXPECT_NE(log().find(f.name + " is a folder"), std::string::npos);
    fs::remove_all(path);

    test::write_text(elsewhere, "kept as it is");
    fs::create_symlink(elsewhere, path);
    EXPECT_FALSE(f.read());
    EXPECT_FALSE(f.save(app_)) << "a save over a symbolic link answered success";
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(test::read_text(elsewhere), "kept as it is");
    EXPECT_NE(log().find(f.name + " is a symbolic link"), std::string::npos);
    fs::remove(path);

    // And a plain file is written as always.
    EXPECT_TRUE(f.save(app_));
    EXPECT_TRUE(f.read());
  }
}

// A settings file with one unusable member keeps the others when it is moved aside.
TEST_F(StateFiles, SettingsKeepTheirReadableMembersWhenMovedAside) {
  fs::path path = *ensure_data_dir() / "settings.json";
  test::write_text(path, R"({"model_id": "mine", "chat_api_key": "sk-PRIVATE", "language": 7})");
  Settings s = load_settings();
  EXPECT_EQ(s.model_id, "mine");
  EXPECT_EQ(s.chat_api_key, "sk-PRIVATE");
  ASSERT_EQ(moved_aside(path).size(), 1u);
  EXPECT_EQ(load_settings().chat_api_key, "sk-PRIVATE") << "the kept members were not written back";
  std::string logged = log();
  EXPECT_NE(logged.find("member `language` has the wrong type"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("PRIVATE"), std::string::npos) << logged;
}

}  // namespace
}  // namespace tovimar
