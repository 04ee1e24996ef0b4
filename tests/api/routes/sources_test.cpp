// The source routes and the add-folder job over loopback HTTP: listing, the
// folder checks, a whole job over generated media with its progress, the
// session bookkeeping, and removals that leave no row behind.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include "api/add_folder.hpp"
#include "api/jobs.hpp"
#include "support/api_fixture.hpp"
#include "app/api_services.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "library/session.hpp"
#include "library/sources.hpp"
#include "library/store_access.hpp"
#include "index/indexing.hpp"
#include "platform/base_dirs.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ApiRoutes;

// source_root -> number of library rows.
std::map<std::string, std::size_t> rows_by_source(App& app) {
  std::map<std::string, std::size_t> out;
  auto conn = app.state().store.connect_blocking();
  if (!conn) return out;
  auto table = open_table_if_exists(*conn, "library");
  if (!table || !*table) return out;
  auto batches = (*table)->read_all({"source_root"});
  EXPECT_TRUE(batches) << batches.error();
  if (!batches) return out;
  for (const auto& b : *batches) {
    const auto* roots = string_column(b, "source_root");
    for (std::size_t i = 0; i < b.num_rows(); ++i) ++out[roots->values[i]];
  }
  return out;
}

// A folder with one clip and one still.
fs::path make_media_folder(const std::string& name) {
  fs::path dir = test::make_temp_dir(name);
  test::make_colour_clip(dir / "red.mp4", {{"red", 2}});
  test::make_still(dir / "pattern.jpg", 64, 48);
  return dir;
}

TEST_F(ApiRoutes, SourcePathChecks) {
  EXPECT_EQ(call("GET", "/v1/sources").body, R"({"folders":[]})");

  fs::path dir = test::make_temp_dir("checks");
  test::write_text(dir / "file.txt", "x");
  struct Case {
    std::string path, message;
  } cases[] = {
      {"", "Pass an absolute folder path (got )."},
      {"~/Movies", "Pass an absolute folder path (got ~/Movies)."},
      {"media/a", "Pass an absolute folder path (got media/a)."},
      {(dir / "missing").string(), "Folder not found: " + (dir / "missing").string()},
      {(dir / "file.txt").string(), "Not a folder: " + (dir / "file.txt").string()},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/v1/sources", json{{"path", c.path}});
    EXPECT_EQ(a.status, 400) << c.path;
    EXPECT_EQ(a.body, json({{"code", "bad_request"}, {"error", c.message}}).dump()) << c.path;
  }
  // The body reader's own refusals.
  EXPECT_EQ(call("POST", "/v1/sources", json::object()).status, 422);
  EXPECT_EQ(call("DELETE", "/v1/sources", json::array()).status, 422);

  auto gone = call("DELETE", "/v1/sources", json{{"path", "/nowhere/x/"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["error"], "/nowhere/x/ is not in the library.");
  EXPECT_FALSE(fs::exists(*data_dir() / "session.json"));
}

TEST_F(ApiRoutes, AddFolderJobIndexesAndRecordsTheSession) {
  test::install_test_model();
  fs::path dir = make_media_folder("library");
  fs::path link = test::make_temp_dir("links") / "lib";
  fs::create_directory_symlink(dir, link);
  // An older session: an item of another folder whose name starts the same way stays.
  ASSERT_TRUE(save_session_file({"/other"}, json::array({{{"path", dir.string() + "x/a.mp4"}},
                                                         {{"path", (dir / "old.mp4").string()}}})));

  // The job waits for the indexing lock while the interface's run holds it;
  // the other run's progress does not move the job, and a second request is busy.
  AsyncLock held = app().state().index_lock.lock_blocking();
  auto started = call("POST", "/v1/sources", json{{"path", link.string() + "/"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string job_id = started.json()["job_id"];
  EXPECT_EQ(started.json()["folder"], dir.string());
  auto busy = call("POST", "/v1/sources", json{{"path", dir.string()}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, json({{"code", "busy"},
                             {"error", "Another job of this kind is still running."},
                             {"job_id", job_id}})
                           .dump());
  ASSERT_TRUE(test::eventually([&] { return shell_.events_named("library-changed").size() == 1; }));
  EXPECT_EQ(shell_.allowed_paths(), std::vector<fs::path>{dir}) << "the window may read the folder at once";
  app().emit("index-progress", json{{"done", 3}, {"total", 4}, {"file", "theirs.mp4"}});
  auto waiting = call("GET", "/v1/jobs/" + job_id).json();
  EXPECT_EQ(waiting["state"], "running");
  EXPECT_EQ(waiting["progress"], 0.0);
  held.release();

  auto job = wait_for_job(job_id);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["progress"], 1.0);
  EXPECT_EQ(job["result"], json({{"files", 2}, {"folder", dir.string()}, {"frames", job["result"]["frames"]},
                                 {"videos", 2}}));
  EXPECT_GT(job["result"]["frames"].get<int>(), 1);
  EXPECT_EQ(job["detail"], "完成");

  // Its own run's progress went out tagged with the job; the window heard of the folder twice.
  std::size_t tagged = 0;
  for (const auto& e : shell_.events_named("index-progress")) tagged += e.payload.value("run_id", "") == job_id;
  EXPECT_GT(tagged, 1u);
  auto changed = shell_.events_named("library-changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].payload, dir.string());
  EXPECT_EQ(changed[1].payload, dir.string());
  EXPECT_EQ(load_sources(), std::vector<std::string>{dir.string()});

  // session.json: sources before items, compact, item members in name order.
  std::string text = test::read_text(*data_dir() / "session.json");
  EXPECT_TRUE(text.starts_with(R"({"sources":["/other",")" + dir.string() + R"("],"items":[{"path":")" +
                               dir.string() + "x/a.mp4\"},{\"dur\":"))
      << text;
  auto session = load_session_file();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->items.size(), 3u);
  EXPECT_EQ(session->items[1]["path"], (dir / "pattern.jpg").string());
  EXPECT_EQ(session->items[2]["path"], (dir / "red.mp4").string());
  EXPECT_EQ(session->items[2]["kind"], "clip");

  // Adding it again keeps one source entry and replaces its items.
  auto again = call("POST", "/v1/sources", json{{"path", dir.string()}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(wait_for_job(again.json()["job_id"])["state"], "done");
  session = load_session_file();
  EXPECT_EQ(session->sources, (std::vector<std::string>{"/other", dir.string()}));
  EXPECT_EQ(session->items.size(), 3u);

  auto listed = call("GET", "/v1/sources");
  EXPECT_EQ(listed.body, json({{"folders", {dir.string()}}}).dump());
}

// The window's command and the local API (which the status-bar menu's "Add
// Folder…" takes too) are one operation: a folder added, changed on disk and
// added again leaves the same session whichever way it came, its gone files out.
TEST_F(ApiRoutes, AddingAChangedFolderAgainGivesOneSessionWhicheverWayItCame) {
  test::install_test_model();
  const fs::path dir = test::make_temp_dir("changing");
  auto by_window = [&] {
    auto answer = call_command(app(), "add_folder", json{{"root", dir.string()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["videos"], 2) << answer->dump();
  };
  auto by_api = [&] {
    auto started = call("POST", "/v1/sources", json{{"path", dir.string()}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(wait_for_job(started.json()["job_id"])["state"], "done");
  };
  auto session_paths = [] {
    auto session = load_session_file();
    std::vector<std::string> out;
    if (!session) return out;
    out = session->sources;
    for (const auto& item : session->items) out.push_back(item_path(item));
    return out;
  };
  std::vector<std::vector<std::string>> sessions;
  for (const auto& add : std::vector<std::function<void()>>{by_window, by_api}) {
    remove_session_file();
    fs::remove_all(dir);
    fs::create_directories(dir);
    test::make_colour_clip(dir / "red.mp4", {{"red", 2}});
    test::make_still(dir / "old.jpg", 64, 48);
    add();
    fs::remove(dir / "old.jpg");
    test::make_still(dir / "new.jpg", 32, 24);
    add();
    sessions.push_back(session_paths());
  }
  EXPECT_EQ(sessions[0], (std::vector<std::string>{dir.string(), (dir / "new.jpg").string(), (dir / "red.mp4").string()}));
  EXPECT_EQ(sessions[1], sessions[0]);
}

TEST_F(ApiRoutes, AddFolderJobFailsWhenTheFolderGoes) {
  // The route checked the folder; by the time the job starts it has gone.
  fs::path dir = test::make_temp_dir("vanishing");
  fs::remove(dir);
  auto id = app().state().jobs->create("index");
  ASSERT_TRUE(id);
  test::run_on(app(), api::add_folder_job(api_services(app()), dir.string(), *id));
  auto job = call("GET", "/v1/jobs/" + *id).json();
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["error"], "Not a folder: " + dir.string());
  EXPECT_FALSE(fs::exists(*data_dir() / "session.json"));
  EXPECT_TRUE(shell_.events_named("library-changed").empty());
}

TEST_F(ApiRoutes, RemovalLeavesNoRowOfTheFolder) {
  test::install_test_model();
  fs::path kept = make_media_folder("kept");
  fs::path dir = make_media_folder("removed");
  // One source written with a trailing slash (as the interface may send it),
  // one without; both indexed.
  ASSERT_TRUE(test::run_on(app(), index_folder(index_services(app()), dir.string() + "/")));
  ASSERT_TRUE(test::run_on(app(), index_folder(index_services(app()), kept.string())));
  ASSERT_TRUE(save_session_file({dir.string() + "/", kept.string()},
                                json::array({{{"path", (dir / "red.mp4").string()}},
                                             {{"path", (kept / "red.mp4").string()}}})));
  auto before = rows_by_source(app());
  ASSERT_GT(before[dir.string() + "/"], 0u);
  ASSERT_GT(before[kept.string()], 0u);

  // Named with "." and a trailing slash, the folder still matches.
  auto removed = call("DELETE", "/v1/sources", json{{"path", (dir / "." ).string() + "/"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  auto answer = removed.json();
  EXPECT_EQ(answer["folder"], dir.string());
  EXPECT_EQ(answer["videos"], 2);
  EXPECT_EQ(answer["frames"], before[kept.string()]);
  EXPECT_EQ(removed.body.find("\"folder\""), 1u) << "members in name order: folder, frames, videos";

  auto after = rows_by_source(app());
  EXPECT_EQ(after.count(dir.string() + "/"), 0u);
  EXPECT_EQ(after.count(dir.string()), 0u);
  EXPECT_EQ(after[kept.string()], before[kept.string()]);
  EXPECT_EQ(load_sources(), std::vector<std::string>{kept.string()});
  auto session = load_session_file();
  EXPECT_EQ(session->sources, std::vector<std::string>{kept.string()});
  EXPECT_EQ(session->items, json::array({{{"path", (kept / "red.mp4").string()}}}));
  auto changed = shell_.events_named("library-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, dir.string());

  // A folder that only the session still lists (its session write failed
  // after the purge) is removed again; one listed nowhere is not found.
  ASSERT_TRUE(save_session_file({kept.string(), "/gone/folder"}, json::array({{{"path", "/gone/folder/a.mp4"}}})));
  auto retry = call("DELETE", "/v1/sources", json{{"path", "/gone/folder"}});
  EXPECT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(load_session_file()->sources, std::vector<std::string>{kept.string()});
  EXPECT_EQ(load_session_file()->items, json::array());
  EXPECT_EQ(call("DELETE", "/v1/sources", json{{"path", "/gone/folder"}}).status, 404);

  // The last source gone, nothing is left; without a session file none is made.
  fs::remove(*data_dir() / "session.json");
  fs::remove_all(kept);
  auto last = call("DELETE", "/v1/sources", json{{"path", kept.string()}});
  EXPECT_EQ(last.body, json({{"folder", kept.string()}, {"frames", 0}, {"videos", 0}}).dump());
  EXPECT_FALSE(fs::exists(*data_dir() / "session.json"));
  EXPECT_TRUE(rows_by_source(app()).empty());
}

// Marks a file immutable, so that not even root can replace it; false where the
// file system or the test's rights do not allow it.
bool set_immutable(const fs::path& file, bool on) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(ApiRoutes, RemovalAnswersAFailedSessionWrite) {
  fs::path dir = test::make_temp_dir("gone-source");
  ASSERT_TRUE(write_sources({dir.string()}));
  const json items = json::array({{{"path", (dir / "a.mp4").string()}}});
  ASSERT_TRUE(save_session_file({dir.string()}, items));
  const fs::path session = *data_dir() / "session.json";
  if (!set_immutable(session, true)) GTEST_SKIP() << "files cannot be made immutable here";

  auto failed = call("DELETE", "/v1/sources", json{{"path", dir.string()}});
  set_immutable(session, false);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.json()["code"], "internal");
  EXPECT_TRUE(shell_.events_named("library-changed").empty()) << "no event after a failed removal";
  EXPECT_TRUE(load_sources().empty()) << "the purge stands";
  EXPECT_EQ(load_session_file()->sources, std::vector<std::string>{dir.string()});

  // Sent again, the removal finishes the session.
  auto again = call("DELETE", "/v1/sources", json{{"path", dir.string()}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(load_session_file()->sources.empty());
  EXPECT_EQ(shell_.events_named("library-changed").size(), 1u);
}

TEST_F(ApiRoutes, TrayAddFolderStartsTheJob) {
  fs::path dir = test::make_temp_dir("tray");
  // While an index job runs, the menu starts nothing.
  auto running = app().state().jobs->create("index");
  ASSERT_TRUE(running);
  shell_.answer_pick_folder(dir.string());
  on_tray_menu(app(), "add");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(app().state().jobs->running_of_kind("index")->id, *running);
  EXPECT_TRUE(shell_.events_named("library-changed").empty());
  app().state().jobs->finish(*running, json(nullptr));

  // Without a model the scan and the session happen, then the indexing fails the job.
  shell_.answer_pick_folder(dir.string());
  on_tray_menu(app(), "add");
  ASSERT_TRUE(test::eventually([&] { return shell_.events_named("library-changed").size() == 1; }));
  EXPECT_EQ(load_session_file()->sources, std::vector<std::string>{dir.string()});
  EXPECT_TRUE(test::eventually([&] { return !app().state().jobs->running_of_kind("index"); }));
}

}  // namespace
}  // namespace tovimar
