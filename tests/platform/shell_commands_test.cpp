/*
 * Runs the desktop commands by name through `call_command` on an App with a headless shell, and
 * checks both the JSON or error text that comes back and the effect outside the call. Those
 * effects are read from log files, temporary folders, the download flags in the app's state and
 * the arguments recorded by a fake `xdg-open`. The fake takes effect by changing PATH, and two
 * tests also change the environment themselves. Such changes reach the whole process, so each is
 * undone before its test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "app/dispatcher.hpp"
#include "log/log.hpp"
#include "desktop_fixture.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

namespace tovimar {
namespace {

class ShellCommands : public ::testing::Test {
 protected:
  // Commands without arguments get an empty JSON object by default, not null.
  Result<json> call(std::string_view name, json args = json::object()) { return call_command(app, name, std::move(args)); }
  HeadlessShell shell;
  // `app` is built from `shell`, so `shell` has to stay declared first: members are constructed in
  // this order and destroyed in reverse.
  App app{shell, 2};
};

TEST_F(ShellCommands, LibraryStatusReportsOfflineSourcesAndMissingPathsUnderOnlineOnes) {
  fs::path root = test::make_temp_dir("library");
  fs::create_directories(root / "b");
  fs::create_directories(root / "keep");
  test::write_text(root / "keep" / "here.mp4", "x");
  fs::create_symlink(root / "gone", root / "dangling");  // a link to nothing is offline
  // `a` is never created, so it serves as the offline source; `b` exists but stays empty, so any
  // file named under it is missing.
  std::string a = (root / "a").string(), b = (root / "b").string(), r = root.string();

  struct Case {
    const char* what;
    std::vector<std::string> sources, paths;
    std::vector<std::string> offline, missing;
  };
  // In the first case a + "/x.mp4" lies under an offline source and r + "/c/z.mp4" under no
  // source, so neither is reported. b + "c/w.mp4" shares the text of `b` but goes on with a letter
  // where a separator has to be, so it is not under `b` either. That leaves b + "/y.mp4".
  std::vector<Case> cases = {
      {"only the online source's missing file counts",
       {a, b}, {a + "/x.mp4", b + "/y.mp4", r + "/c/z.mp4", b + "c/w.mp4"}, {a}, {b + "/y.mp4"}},
      {"a source ending in its separator", {b + "/"}, {b + "/y.mp4", b + "/"}, {}, {b + "/y.mp4"}},
      {"files that exist are not missing; a longer folder name is not under the source",
       {r + "/keep", b}, {r + "/keep", r + "/keep/here.mp4", r + "/keep/gone.mp4", r + "/keeper/x.mp4"}, {},
       {r + "/keep/gone.mp4"}},
      {"offline duplicates stay, links are followed",
       {a, (root / "dangling").string(), a, b}, {a + "/x.mp4"}, {a, (root / "dangling").string(), a}, {}},
      {"empty lists", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = call("library_status", {{"sources", c.sources}, {"paths", c.paths}});
    ASSERT_TRUE(got) << got.error();
    // Comparing whole arrays also fixes the order and the repeats: sources a, dangling, a, b must
    // give a, dangling, a.
    EXPECT_EQ((*got)["offline_sources"], json(c.offline)) << c.what;
    EXPECT_EQ((*got)["missing_paths"], json(c.missing)) << c.what;
  }
  // A source holding a backslash anywhere takes the backslash as its separator.
  fs::create_directories(root / "w\\in");
  // On Linux a backslash is an ordinary character in a name, so this is one folder called `w\in`.
  // Only the path that goes on with a backslash counts as under it; the one with a slash is not
  // reported, though it does not exist either.
  std::string w = (root / "w\\in").string();
  auto got = call("library_status", {{"sources", {w}}, {"paths", {w + "\\a.mp4", w + "/a.mp4"}}});
  EXPECT_EQ((*got)["missing_paths"], json({w + "\\a.mp4"}));
}

TEST_F(ShellCommands, FrontendLogLinesAreCutAndLevelled) {
  fs::path dir = test::make_temp_dir("logs");
  init_logging(dir);
  std::string long_message;
  // 3999 letters and two "é" make 4001 characters in 4003 bytes. A cut at 4000 characters keeps
  // one whole "é", while a cut at 4000 bytes would split it.
  for (int i = 0; i < 4001; ++i) long_message += i < 3999 ? "a" : "é";  // characters, not bytes
  ASSERT_TRUE(call("log_frontend", {{"level", "error"}, {"message", long_message}}));
  // Level names match by exact case: "WARN" is not "warn" and is logged as INFO, as "debug" is
  // below.
  ASSERT_TRUE(call("log_frontend", {{"level", "WARN"}, {"message", "capital warn"}}));
  ASSERT_TRUE(call("log_frontend", {{"level", "warn"}, {"message", "real warn"}}));
  ASSERT_TRUE(call("log_frontend", {{"level", "debug"}, {"message", "debug text"}}));
  ASSERT_TRUE(call("log_frontend",
                   {{"level", "info"}, {"message", "a\n[2026-01-01][00:00:00][ERROR][tovimar_lib::api] forged\r\x01\tb"}}));
  shutdown_logging();

  std::ifstream in(dir / "Tovimar.log");
  using Line = std::pair<std::string, std::string>;  // level, message
  std::vector<Line> lines;
  // Lines with a target other than `frontend` are passed over. A raw newline in the last message
  // would therefore still leave five matches, the last reading just "a", so it is the exact text
  // of that line that proves the escaping.
  std::regex line(R"(^\[[^\]]+\]\[[^\]]+\]\[([A-Z]+)\]\[frontend\] (.*)$)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) lines.emplace_back(m[1], m[2]);
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].first, "ERROR");
  EXPECT_EQ(lines[0].second, long_message.substr(0, 3999 + 2));  // 3999 ASCII + one two-byte character
  EXPECT_EQ(lines[1], Line("INFO", "capital warn"));
  EXPECT_EQ(lines[2], Line("WARN", "real warn"));
  EXPECT_EQ(lines[3], Line("INFO", "debug text"));
  // A page cannot forge a line of its own: control characters are escaped.
  EXPECT_EQ(lines[4], Line("INFO", "a\\n[2026-01-01][00:00:00][ERROR][tovimar_lib::api] forged\\r\\u0001\\tb"));
}

TEST_F(ShellCommands, OpenExternalOpensOnlyWebLinks) {
  test::FakeOpener opener;
  for (const char* url : {"mailto:a@b.c", "HTTPS://example.org", " http://example.org", "file:///etc/passwd",
                          "-h", "javascript:alert(1)", ""}) {
    auto r = call("open_external", {{"url", url}});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "Only http(s) URLs can be opened.");
  }
  EXPECT_TRUE(call("open_external", {{"url", "http://"}}));
  EXPECT_TRUE(call("open_external", {{"url", "https://example.org/a b?q=1;rm -rf"}}));
  // The opener runs as a separate process and may finish after the command has answered, hence the
  // wait. The total of two also covers the refused links, which must leave no record.
  auto calls = opener.calls(2);
  ASSERT_EQ(calls.size(), 2u);
  // The records come back sorted, not in call order; "http:" precedes "https" because ':' sorts
  // before 's'.
  EXPECT_EQ(calls[0], "http://\n");
  EXPECT_EQ(calls[1], "https://example.org/a b?q=1;rm -rf\n");  // one argument, untouched by any shell
}

TEST_F(ShellCommands, OpenLogDirCreatesAndOpensTheLogFolder) {
  test::FakeOpener opener;
  ASSERT_TRUE(call("open_log_dir"));
  EXPECT_TRUE(fs::is_directory(*log_dir()));
  auto calls = opener.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], log_dir()->string() + "\n");
}

TEST_F(ShellCommands, OpenersThatCannotStartAreReported) {
  const char* old = std::getenv("PATH");
  // A copy is needed because the pointer from `getenv` may no longer be valid after `setenv`.
  std::string saved = old ? old : "";
  ::setenv("PATH", test::make_temp_dir("empty-bin").c_str(), 1);
  auto browser = call("open_external", {{"url", "https://example.org"}});
  auto logs = call("open_log_dir");
  ::setenv("PATH", saved.c_str(), 1);
  // The checks wait until PATH is restored: a failing ASSERT leaves the test at once and would
  // pass the empty PATH on to later tests.
  ASSERT_FALSE(browser);
  EXPECT_TRUE(browser.error().starts_with("Could not open the browser: ")) << browser.error();
  ASSERT_FALSE(logs);
  EXPECT_TRUE(logs.error().starts_with("Could not open the log folder (" + log_dir()->string() + "): "))
      << logs.error();
}

TEST_F(ShellCommands, RevealItemFallsBackToTheFolderAndRefusesMissingFiles) {
  fs::path dir = test::make_temp_dir("reveal");
  test::write_text(dir / "clip.mp4", "x");
  auto missing = call("reveal_item", {{"path", (dir / "gone.mp4").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The file is no longer on disk.");

  // No file manager on the bus: its folder is opened instead.
  test::FakeOpener opener;
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old_bus ? old_bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  // The bus address names a socket that does not exist, so no file manager can be reached.
  auto shown = call("reveal_item", {{"path", (dir / "clip.mp4").string()}});
  // An unset variable has to be unset again, since setting it to "" would leave it present but
  // empty.
  if (old_bus)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, json(nullptr));
  auto calls = opener.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], dir.string() + "\n");
}

TEST_F(ShellCommands, AudioDurationMeasuresFilesAndAnswersZeroForEverythingElse) {
  fs::path dir = test::make_temp_dir("audio");
  fs::path wav = dir / "tone.wav";
  // 1.5 s at 16000 Hz is exactly 24000 samples, so the expected duration has no rounding in it.
  auto made = run_process({"ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1.5", "-ar",
                                      "16000", wav.string()}});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  auto seconds = call("audio_duration", {{"path", wav.string()}});
  ASSERT_TRUE(seconds) << seconds.error();
  EXPECT_NEAR(seconds->get<double>(), 1.5, 1e-6);

  test::write_text(dir / "notes.txt", "not audio at all");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);  // would block a reader forever
  fs::create_directories(dir / "folder.wav");
  // None of these is an error: an option-like name, a URL, a pipe, text, a missing file, a folder,
  // a relative name and an empty path all succeed with 0. "tone.wav" exists only inside `dir`, so
  // the bare name does not lead to it.
  for (std::string path : {std::string("-i"), std::string("http://127.0.0.1:9/tone.wav"), (dir / "pipe.wav").string(),
                           (dir / "notes.txt").string(), (dir / "missing.wav").string(), (dir / "folder.wav").string(),
                           std::string("tone.wav"), std::string("")}) {
    auto r = call("audio_duration", {{"path", path}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(*r, json(0.0)) << path;
  }
}

TEST_F(ShellCommands, CancelDownloadSetsOnlyTheNamedFlag) {
  auto flag = app.state().downloads.begin("clip-b32");
  ASSERT_TRUE(flag);
  EXPECT_FALSE(app.state().downloads.begin("clip-b32"));  // one download of an id at a time
  // Cancelling an id that is not being downloaded succeeds with null and leaves other flags alone.
  EXPECT_EQ(*call("cancel_download", {{"id", "other"}}), json(nullptr));
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(*call("cancel_download", {{"id", "clip-b32"}}), json(nullptr));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(*call("installed_models"), json::array());
}

}  // namespace
}  // namespace tovimar
