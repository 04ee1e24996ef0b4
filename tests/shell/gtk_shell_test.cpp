#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <clocale>
#include <fstream>

#include "app/dispatcher.hpp"
#include "app/media_server.hpp"
#include "library/sources.hpp"
#include "platform/base_dirs.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/gtk_pump.hpp"
#include "support/test_env.hpp"
#include "support/xvfb.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

using test::pump_until;

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb().ok()) GTEST_SKIP() << "Xvfb is not available";
    allowed_ = test::make_temp_dir("allowed");
  }

  // Evaluates a script that yields a promise-free value, pumping the loop meanwhile.
  std::string eval(GtkShell& shell, const std::string& script) {
    std::optional<Result<std::string>> out;
    std::thread t([&] { out = shell.test_seam().evaluate_script(script); });
    pump_until([&] { return out.has_value(); });
    t.join();
    return out && *out ? **out : std::string("<error>");
  }

  // Starts an async script that stores its outcome in window.__out, then waits for it.
  std::string eval_async(GtkShell& shell, const std::string& body) {
    eval(shell, "window.__out = undefined; (async () => { try { window.__out = JSON.stringify(await (async () => {" +
                    body + "})()); } catch (e) { window.__out = JSON.stringify('ERR:' + e); } })(); 0");
    std::string v;
    bool done = pump_until([&] {
      v = eval(shell, "window.__out === undefined ? '' : window.__out");
      return v != "\"\"";
    });
    if (!done) return "<no answer in time>";
    // window.__out holds JSON text of the value; the page hands that text back as JSON again.
    auto out = nlohmann::json::parse(nlohmann::json::parse(v).get<std::string>());
    return out.is_string() ? out.get<std::string>() : out.dump();
  }

  // One display for the whole process: GTK keeps its first connection.
  static test::Xvfb& xvfb() {
    static test::Xvfb display;
    return display;
  }
  std::filesystem::path allowed_;
};

TEST_F(GtkShellTest, PageCallsBackendAndAnswersArrive) {
  std::unique_ptr<App> app;
  ShellHooks hooks;
  hooks.invoke = [&](std::string name, nlohmann::json args, std::function<void(Result<nlohmann::json>)> respond) {
    return dispatch_command(*app, name, std::move(args), std::move(respond));
  };
  auto shell = GtkShell::create(hooks);
  ASSERT_TRUE(shell);
  app = std::make_unique<App>(*shell);
  shell->show_main_window();
  ASSERT_TRUE(pump_until([&] { return shell->test_seam().page_loaded(); }));
  // The embedded interface mounts into #root and reaches the backend through the bridge.
  ASSERT_TRUE(pump_until([&] {
    return eval(*shell, "!!(document.getElementById('root') && document.getElementById('root').firstElementChild)") ==
           "true";
  }));
  EXPECT_EQ(eval_async(*shell, "return await window.__TOVIMAR__.invoke('app_ready', {})"), "Tovimar backend ready");

  // A failed command rejects with its code and its exact text: an unknown
  // command with the dispatcher's text, a search of a library without an index
  // with the code the page switches on.
  const std::string rejection = "try { await window.__TOVIMAR__.invoke(";
  EXPECT_EQ(eval_async(*shell, rejection + "'no_such', {}); return 'answered'; } catch (e) { return e; }"),
            R"({"code":"internal","message":"Command no_such not found"})");
  EXPECT_EQ(eval_async(*shell, rejection + "'search', {query: 'red', topK: 5, folder: null}); return 'answered'; }"
                                           " catch (e) { return e; }"),
            R"({"code":"not_indexed","message":"尚未建立索引"})");

  // Events reach listeners with their payload.
  eval(*shell, "window.__got = []; window.__TOVIMAR__.listen('index-progress', p => window.__got.push(p)); 0");
  shell->emit("index-progress", {{"done", 1}, {"total", 2}, {"file", "a.mp4"}});
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    got = eval(*shell, "JSON.stringify(window.__got)");
    return got != "\"[]\"";
  }));
  EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(got).get<std::string>())[0]["file"], "a.mp4");

  // The window renders the page: keep a screenshot for people to look at.
  std::filesystem::create_directories(TOVIMAR_TEST_OUTPUT_DIR);
  auto shot = std::filesystem::path(TOVIMAR_TEST_OUTPUT_DIR) / "shell-window.png";
  std::optional<Status> snap;
  std::thread t([&] { snap = shell->test_seam().snapshot_png(shot); });
  pump_until([&] { return snap.has_value(); });
  t.join();
  ASSERT_TRUE(snap && *snap) << (snap ? snap->error() : "no snapshot");
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  app.reset();
}

// GTK takes the locale from the environment; numbers must stay in the C form.
TEST_F(GtkShellTest, NumbersStayInTheCLocaleUnderACommaDecimalEnvironment) {
  ASSERT_EQ(setenv("LC_ALL", "de_DE.UTF-8", 1), 0);
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "locale de_DE.UTF-8 is missing: run scripts/setup";
  auto shell = GtkShell::create(ShellHooks{});
  ASSERT_TRUE(shell);
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "de_DE.UTF-8") << "the rest follows the environment";
  EXPECT_EQ(std::string(std::localeconv()->decimal_point), ".");
  shell.reset();
  unsetenv("LC_ALL");
  std::setlocale(LC_ALL, "C");
}

TEST_F(GtkShellTest, AssetSchemeServesRangesInsideTheScopeOnly) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  test::write_text(allowed_ / "clip.bin", content);
  auto outside = test::make_temp_dir("outside");
  test::write_text(outside / "secret.txt", "secret");

  auto shell = GtkShell::create(ShellHooks{});
  ASSERT_TRUE(shell);
  shell->allow_path(allowed_);
  shell->set_media_base("http://127.0.0.1:9/secret/");
  ASSERT_TRUE(pump_until([&] { return shell->test_seam().page_loaded(); }));
  // Video goes to the media server, everything else through the asset scheme.
  EXPECT_EQ(eval_async(*shell, "return window.__TOVIMAR__.assetUrl('/m/a b.MP4')"),
            "http://127.0.0.1:9/secret/%2Fm%2Fa%20b.MP4");
  EXPECT_EQ(eval_async(*shell, "return window.__TOVIMAR__.assetUrl('/m/a.jpg')"), "asset://localhost/%2Fm%2Fa.jpg");

  auto fetch = [&](const std::filesystem::path& p, const std::string& range) {
    std::string headers = range.empty() ? "{}" : "{headers: {Range: '" + range + "'}}";
    return eval_async(*shell, "const r = await fetch(window.__TOVIMAR__.assetUrl(" +
                                  nlohmann::json(p.string()).dump() + "), " + headers +
                                  "); return r.status + '|' + (r.headers.get('content-range') || '') + '|' + "
                                  "(await r.text());");
  };
  EXPECT_EQ(fetch(allowed_ / "clip.bin", "bytes=26-30"), "206|bytes 26-30/1000|abcde");
  EXPECT_EQ(fetch(allowed_ / "clip.bin", "bytes=-3"), "206|bytes 997-999/1000|jkl");
  EXPECT_EQ(fetch(allowed_ / "clip.bin", ""), "200||" + content);
  EXPECT_EQ(fetch(allowed_ / "clip.bin", "bytes=5000-"), "416|bytes */1000|");
  EXPECT_EQ(fetch(outside / "secret.txt", "").substr(0, 4), "403|");
  // A path that climbs out of the scope through ".." is refused too.
  EXPECT_EQ(fetch(allowed_ / ".." / outside.filename() / "secret.txt", "").substr(0, 4), "403|");
}

// A source folder may hold the data folder (the home folder, say): the page
// reaches the media under it but never the token files, settings or store.
TEST_F(GtkShellTest, AssetSchemeRefusesTheDataFolderInsideASource) {
  auto data = ensure_data_dir();
  ASSERT_TRUE(data);
  test::write_text(*data / "api.json", "{\"token\":\"secret\"}");
  const auto home = test::test_root();
  test::write_text(home / "Pictures" / "a.jpg", "jpeg");
  ASSERT_TRUE(write_sources({home.string()}));

  auto shell = GtkShell::create(ShellHooks{});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(pump_until([&] { return shell->test_seam().page_loaded(); }));
  auto status = [&](const std::filesystem::path& p) {
    return eval_async(*shell, "const r = await fetch(window.__TOVIMAR__.assetUrl(" + nlohmann::json(p.string()).dump() +
                                  ")); return String(r.status);");
  };
  EXPECT_EQ(status(home / "Pictures" / "a.jpg"), "200");
  EXPECT_EQ(status(*data / "api.json"), "403");
  // Granting the data folder (a dialog's pick) opens nothing either.
  shell->allow_path(*data);
  EXPECT_EQ(status(*data / "api.json"), "403");
}

TEST_F(GtkShellTest, VideoPlaysThroughTheMediaServer) {
  auto clip = allowed_ / "clip.mp4";
  std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 2 "
                     "-c:v libx264 -pix_fmt yuv420p '" + clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  ShellHooks hooks;
  auto shell = GtkShell::create(hooks);
  ASSERT_TRUE(shell);
  App app(*shell);
  auto media = start_media_server(app, [&](const std::filesystem::path& p) {
    auto rel = p.lexically_relative(allowed_);
    return !rel.empty() && *rel.begin() != "..";
  });
  ASSERT_TRUE(media.has_value());
  shell->set_media_base(media->base());
  ASSERT_TRUE(pump_until([&] { return shell->test_seam().page_loaded(); }));
  std::string answer = eval_async(
      *shell, "const v = document.createElement('video'); v.muted = true; v.src = window.__TOVIMAR__.assetUrl(" +
                  nlohmann::json(clip.string()).dump() +
                  "); document.body.appendChild(v);"
                  "return await new Promise((ok) => { v.onloadedmetadata = () => ok('duration ' + v.duration);"
                  " v.onerror = () => ok('error ' + (v.error && v.error.code)); });");
  EXPECT_EQ(answer, "duration 2");
}

}  // namespace
}  // namespace tovimar
