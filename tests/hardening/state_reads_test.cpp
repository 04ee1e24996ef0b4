// What stands at a state file's path when someone else put it there: a FIFO, a
// link to a device, damaged or oversized text, odd values. Every reader comes
// back at once, sets aside what it cannot use at its first read (and says so),
// and the program's own files are its owner's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "analysis/faces/registry.hpp"
#include "analysis/places/places_file.hpp"
#include "app/app.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "editing/project_store.hpp"
#include "library/settings.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "share/config.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/store.hpp"
#include "support/ends_within.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// Lists the copies made of `path`: entries of the same folder whose name starts with the file's
// name plus ".corrupt-", whatever follows. They come in no set order, so callers check the count
// before they use the first. The folder must exist, or the iterator throws.
std::vector<fs::path> set_aside(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) out.push_back(e.path());
  return out;
}

// Keeps only the permission bits, so the result compares directly with values such as 0600. If
// stat fails, the zeroed struct gives 0 and the test goes on with a recorded failure. A link is
// followed to its target.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each test starts with cleared application folders and its own log folder, so copies and log
// lines left by another test cannot satisfy a check.
class StateReads : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    logs_ = test::make_temp_dir("logs");
    init_logging(logs_);
  }
  void TearDown() override { shutdown_logging(); }
  // Logging is shut down before the file is read, then opened again on the same folder so that the
  // rest of the test can still log.
  std::string log() {
    shutdown_logging();
    auto text = test::read_text(logs_ / "Tovimar.log");
    init_logging(logs_);
    return text;
  }
  fs::path logs_;
};

// `what` labels the failures, and the damaged-file test also looks for it in the log, so there it
// must be the file's exact name.
struct Reader {
  std::string what;
  fs::path path;
  std::function<void()> read;
};

TEST_F(StateReads, FifosAndDeviceLinksNeverHoldUpAReader) {
  const fs::path data = *ensure_data_dir();
  const fs::path projects = *projects_dir();
  // The last two readers share one path. This works because each round removes what it put there;
  // otherwise the next mkfifo would fail on an existing name.
  const std::vector<Reader> readers = {
      {"people.json", data / "people.json", [] { (void)read_registry(); }},
      {"places.json", data / "places.json", [] { (void)PlacesFile().load(); }},
      {"settings.json", data / "settings.json", [] { (void)load_settings(); }},
      {"a project by id", projects / "p1.json", [] { (void)load_project_by_id("p1"); }},
      {"the project list", projects / "p1.json", [] { (void)list_project_summaries(); }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.what);
    // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
    // here.
    ASSERT_EQ(::mkfifo(r.path.c_str(), 0600), 0);
    const auto read = [&r] {
      r.read();
      return true;
    };
    EXPECT_TRUE(test::ends_within(read, 5s)) << "a FIFO in the file's place held the reader";
    fs::remove(r.path);
    // /dev/zero has no end, so a reader that followed the link and read to the end of the file
    // would never return.
    fs::create_symlink("/dev/zero", r.path);
    EXPECT_TRUE(test::ends_within(read, 5s)) << "a link to /dev/zero was followed";
    fs::remove(r.path);
  }
}

TEST_F(StateReads, DamagedPlacesAndPeopleAreSetAsideAtTheirFirstRead) {
  const fs::path data = *ensure_data_dir();
  const std::vector<Reader> readers = {
      {"people.json", data / "people.json", [] { (void)read_registry(); }},
      {"places.json", data / "places.json", [] { (void)PlacesFile().load(); }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.what);
    // The text stops inside the coordinate array, as a write cut short would leave it, so it
    // cannot be parsed.
    test::write_text(r.path, R"({"manual": {"/home/u/a.jpg": [48.8)");
    r.read();
    EXPECT_FALSE(fs::exists(r.path)) << "left in place, to be lost at the next save";
    auto aside = set_aside(r.path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_text(aside[0]), R"({"manual": {"/home/u/a.jpg": [48.8)");
    EXPECT_NE(log().find(r.what + " could not be read ("), std::string::npos);
  }
}

TEST_F(StateReads, OversizedSettingsAreSetAsideUnreadAndChangesAreSeen) {
  const fs::path path = *ensure_data_dir() / "settings.json";
  // The text is valid JSON with over 2 MiB of padding (2 << 20 = 2097152 characters). Only its
  // size can be the reason to refuse it, and "mine" must not come through.
  test::write_text(path, R"({"model_id": "mine", "pad": ")" + std::string(2 << 20, 'x') + "\"}");
  EXPECT_EQ(load_settings().model_id, default_model_id());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(set_aside(path).size(), 1u);
  EXPECT_NE(log().find("settings.json could not be read (larger than"), std::string::npos);

  // The record read last is reused only while the file is unchanged.
  test::write_text(path, R"({"model_id": "a"})");
  EXPECT_EQ(load_settings().model_id, "a");
  EXPECT_EQ(load_settings().model_id, "a");
  // Both texts have the same length, so a check of the file size alone would miss this change and
  // still answer "a".
  test::write_text(path, R"({"model_id": "b"})");
  EXPECT_EQ(load_settings().model_id, "b");
  fs::remove(path);
  EXPECT_EQ(load_settings().model_id, default_model_id());
}

TEST_F(StateReads, SharingSettingsWithUnusableValuesAreKeptAside) {
  const fs::path dir = *ensure_data_dir();
  const std::string odd = R"({"enabled": true, "port": 80, "code": "ab", "secret": "short"})";
  test::write_text(dir / "lan_share.json", odd);
  share::ShareSettings settings([dir] { return std::optional<fs::path>(dir); });
  auto c = settings.read();
  // The usable member survives while the port is replaced: one bad value does not reset the whole
  // record.
  EXPECT_TRUE(c.enabled);
  EXPECT_NE(c.port, 80);
  auto aside = set_aside(dir / "lan_share.json");
  ASSERT_EQ(aside.size(), 1u) << "the user's file was rewritten without a copy";
  EXPECT_EQ(test::read_text(aside[0]), odd);
  // A file that needed nothing is left as it is.
  settings.read();
  // The one copy is still that of the first read; a second would mean that the file left by that
  // read was found unusable again.
  EXPECT_EQ(set_aside(dir / "lan_share.json").size(), 1u);
}

TEST_F(StateReads, StartRemovesWhatCutWritesLeft) {
  const fs::path data = *ensure_data_dir();
  const fs::path projects = *projects_dir();
  const std::vector<fs::path> left = {data / ".settings.json.tmp-Ab3xYz", projects / ".p1.json.tmp-Qw12Er"};
  // Each of these lacks part of the temporary-name pattern: ".hidden" has no ".tmp-", "p1.json"
  // has neither mark, and "x.tmp-Ab3xYz" has no leading dot. A looser match would delete a user's
  // file.
  const std::vector<fs::path> kept = {data / ".hidden", projects / "p1.json", data / "x.tmp-Ab3xYz"};
  for (const auto& p : left) test::write_text(p, "half");
  for (const auto& p : kept) test::write_text(p, "{}");
  {
    HeadlessShell shell;
    stop_core(start_core(shell, StartOptions{true, std::nullopt}));
  }
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(StateReads, TheProgramsOwnFilesAreItsOwnersAlone) {
  const fs::path data = *ensure_data_dir();
  EXPECT_EQ(mode_of(data), 0700u);
  // A folder left open by an earlier version is closed again.
  fs::permissions(data, fs::perms(0755));
  (void)ensure_data_dir();
  EXPECT_EQ(mode_of(data), 0700u);

  auto store = Store::open(data);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(mode_of(data / "library.sqlite3"), 0600u);

  log_info("tovimar_lib::test", "a line");
  shutdown_logging();
  // The log file from SetUp is removed while logging is shut down, so the mode checked below
  // belongs to a file that init_logging and the next line had to create anew.
  fs::remove(logs_ / "Tovimar.log");
  init_logging(logs_);
  log_info("tovimar_lib::test", "a line");
  EXPECT_EQ(mode_of(logs_ / "Tovimar.log"), 0600u);
}

}  // namespace
}  // namespace tovimar
