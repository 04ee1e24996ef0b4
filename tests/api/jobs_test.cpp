/*
 * Keeps track of long-running jobs and checks how they are started, moved, ended and forgotten.
 * The registry is driven through create, set_progress and finish, with clocks set by hand where
 * time matters, and read back through get, running_of_kind and the JSON answers. The last test
 * puts the progress listeners in front of it: events emitted by the app move a job in the registry
 * and the text of the status line. A listener is tied to one job id, so the job has to be created
 * before its listener.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "api/jobs.hpp"
#include "api/tray_status.hpp"
#include "app/app.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tovimar {
namespace {

// The returned function keeps a reference to the app, so the app must outlive each listener built
// with it.
TrayStatus tray_of(App& app) {
  return [&app](std::string_view text) { app.tray_status().set(text); };
}

using namespace std::chrono_literals;

// A registry on clocks the test moves by hand.
struct FakeClocks {
  // The steady clock decides how old a finished job is, the wall clock below gives the ids.
  std::chrono::steady_clock::time_point mono{};
  std::chrono::system_clock::time_point wall{std::chrono::nanoseconds(0x1234abcd)};
  // The clock functions hold this, so a FakeClocks must not be copied or moved: the registry would
  // go on reading the old object's times.
  JobRegistry registry{JobRegistry::Clocks{[this] { return mono; }, [this] { return wall; }}};
};

TEST(JobRegistry, OneRunningJobPerKind) {
  FakeClocks c;
  auto first = c.registry.create("index");
  ASSERT_TRUE(first);
  auto refused = c.registry.create("index");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), *first);  // the refusal names the running job
  auto other_kind = c.registry.create("export");
  ASSERT_TRUE(other_kind);
  EXPECT_EQ(c.registry.running_of_kind("index")->id, *first);
  EXPECT_EQ(c.registry.running_of_kind("export")->id, *other_kind);

  // Ending the job is what frees its kind; the job itself can still be fetched by id.
  c.registry.finish(*first, json("ok"));
  EXPECT_FALSE(c.registry.running_of_kind("index"));
  auto again = c.registry.create("index");
  ASSERT_TRUE(again);
  // The clock has not moved since the first job, so the new id cannot be the bare clock reading.
  EXPECT_NE(*again, *first);
}

// An id is "j" and the larger of two numbers in hex: the clock in nanoseconds and the last id plus
// one. After the 5 ns step back the clock reads ...abc8, below the last id ...abce, so the next is
// ...abcf. A second later the clock is ahead again and is used as it stands.
TEST(JobRegistry, IdsAreTheWallClockInHexAndStayUniqueWhenItRepeats) {
  FakeClocks c;
  EXPECT_EQ(*c.registry.create("a"), "j1234abcd");
  EXPECT_EQ(*c.registry.create("b"), "j1234abce");  // same clock reading
  c.wall -= 5ns;                                     // clock stepped back
  EXPECT_EQ(*c.registry.create("c"), "j1234abcf");
  c.wall += 1s;
  EXPECT_EQ(*c.registry.create("d"), fmt::format("j{:x}", 0x1234abcd - 5 + 1'000'000'000));

  FakeClocks before_epoch;
  // A time before the epoch counts as 0 instead of giving a negative number.
  before_epoch.wall = std::chrono::system_clock::time_point(-1s);
  EXPECT_EQ(*before_epoch.registry.create("a"), "j0");
}

TEST(JobRegistry, FinishedJobsAreDroppedMoreThanAnHourAfterTheyEnd) {
  FakeClocks c;
  auto kept = *c.registry.create("kept");
  auto dropped = *c.registry.create("dropped");
  auto running = *c.registry.create("running");
  c.registry.finish(dropped, json(nullptr));
  c.mono += 1s;
  // A failed job is kept and dropped by the same rule as a successful one.
  c.registry.finish(kept, std::unexpected(std::string("no")));
  c.mono += 3600s;  // kept finished 3600 s ago, dropped 3601 s ago
  EXPECT_TRUE(c.registry.get(dropped));  // nothing is dropped before the next create
  // create does the clearing. At exactly 3600 s a job still stays, at 3601 s it goes.
  ASSERT_TRUE(c.registry.create("next"));
  EXPECT_TRUE(c.registry.get(kept));
  EXPECT_FALSE(c.registry.get(dropped));
  // Long past the hour for both jobs, but age counts from the end of a job, and "running" has
  // none.
  c.mono += 100h;
  ASSERT_TRUE(c.registry.create("later"));
  EXPECT_TRUE(c.registry.get(running));  // running jobs always stay
  EXPECT_FALSE(c.registry.get(kept));
}

TEST(JobRegistry, ProgressOutcomesAndAnswers) {
  FakeClocks c;
  auto id = *c.registry.create("index");
  struct Row {
    double in;
    // Progress is held between 0 and 1, and NaN becomes 0, so no number outside the range and no
    // NaN reaches the answer.
    double stored;
  } rows[] = {{1.7, 1}, {-0.2, 0}, {0.25, 0.25}, {NAN, 0}, {1, 1}};
  for (auto r : rows) {
    c.registry.set_progress(id, r.in, "a.mp4");
    EXPECT_EQ(c.registry.get(id)->progress, r.stored) << r.in;
  }
  c.registry.set_progress(id, 0.4, "b.mp4");
  EXPECT_EQ(job_json(*c.registry.get(id)), json::parse(R"({"id":"j1234abcd","kind":"index","state":"running",
      "progress":0.4,"detail":"b.mp4","result":null,"error":null})"));

  c.registry.finish(id, std::unexpected(std::string("disk full")));
  // A failure leaves progress and detail where they stood, which shows how far the job came.
  EXPECT_EQ(job_json(*c.registry.get(id)), json::parse(R"({"id":"j1234abcd","kind":"index","state":"failed",
      "progress":0.4,"detail":"b.mp4","result":null,"error":"disk full"})"));
  auto done_id = *c.registry.create("export");
  c.registry.set_progress(done_id, 0.5, "");
  c.registry.finish(done_id, json{{"out", "/x.mp4"}});
  auto done = job_json(*c.registry.get(done_id));
  EXPECT_EQ(done["state"], "done");
  // Success sets the progress to 1 whatever was last reported, here 0.5.
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["result"], json({{"out", "/x.mp4"}}));
  EXPECT_EQ(done["error"], nullptr);

  // Unknown ids are silent.
  c.registry.set_progress("j999", 0.5, "x");
  c.registry.finish("j999", json(1));
  EXPECT_FALSE(c.registry.get("j999"));
}

TEST(JobRegistry, ApiErrorsOfTheRegistry) {
  ApiError busy = job_busy_error("j1");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "Another job of this kind is still running.");
  EXPECT_EQ(busy.job_id, "j1");

  JobRegistry jobs;
  auto missing = api_get_job(&jobs, "jnope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "No job with id jnope");
  EXPECT_FALSE(missing.error().job_id);

  // Without a registry the answer is an error too, not a crash.
  EXPECT_FALSE(api_get_job(nullptr, "jnope"));
  auto id = *jobs.create("index");
  EXPECT_EQ((*api_get_job(&jobs, id))["state"], "running");
  jobs.finish(id, json(nullptr));
}

TEST(ProgressListeners, MoveTheJobAndTheStatusLine) {
  HeadlessShell shell;
  App app(shell, 2);
  // Gives the status line a shell to write to; until then a text set on it goes nowhere, as the
  // window case at the end shows.
  app.tray_status().hold(shell);
  auto jobs = std::make_shared<JobRegistry>();
  // The events share ownership of the registry, so the listeners and this test move the same jobs.
  auto events_of = [&jobs](App& a) {
    JobEvents e;
    e.jobs = jobs;
    e.tray_status = tray_of(a);
    return e;
  };
  auto index_id = *jobs->create("index");
  auto export_id = *jobs->create("export");
  // The handle is kept to take the listener off at the end.
  auto on_index = app.listen("index-progress", index_progress_listener(events_of(app), index_id));
  app.listen("export-progress", export_progress_listener(events_of(app), export_id));

  struct Row {
    const char* event;
    const char* payload;
    std::string job;
    double progress;
    const char* detail;
    const char* status;
  } rows[] = {
      {"index-progress", R"({"done":0,"total":0,"file":""})", index_id, 0, "", "Tovimar: Preparing…"},
      {"index-progress", R"({"done":3,"total":12,"file":"a.mp4"})", index_id, 0.25, "a.mp4", "Tovimar: Indexing 3/12"},
      {"export-progress", R"({"stage":"render","done":1,"total":3})", export_id, 1.0 / 3, "render",
       "Tovimar: Exporting 33%"},
      // Halves go to the even neighbour.
      {"export-progress", R"({"stage":"mix","done":1,"total":8})", export_id, 0.125, "mix", "Tovimar: Exporting 12%"},
      {"export-progress", R"({"stage":"mux","done":7,"total":8})", export_id, 0.875, "mux", "Tovimar: Exporting 88%"},
  };
  for (const auto& r : rows) {
    // The results are read right after emit, so the listeners must have run by the time it
    // returns. With a total of 0 the progress is 0 and no division takes place; 1 of 3 shows as
    // 33%.
    app.emit(r.event, json::parse(r.payload));
    auto job = jobs->get(r.job);
    EXPECT_DOUBLE_EQ(job->progress, r.progress) << r.payload;
    EXPECT_EQ(job->detail, r.detail) << r.payload;
    EXPECT_EQ(shell.tray_status(), r.status) << r.payload;
  }

  // Payloads that do not fit the record change nothing.
  for (const char* bad : {R"({"done":1,"total":2})", R"({"done":"1","total":2,"file":"x"})",
                          R"({"done":-1,"total":2,"file":"x"})", R"([1,2])", R"("text")"}) {
    app.emit("index-progress", json::parse(bad));
    EXPECT_DOUBLE_EQ(jobs->get(index_id)->progress, 0.25) << bad;
    EXPECT_EQ(shell.tray_status(), "Tovimar: Exporting 88%") << bad;
  }
  // Called directly because emit takes a parsed value and could not carry broken text.
  index_progress_listener(events_of(app), index_id)("{not json");
  EXPECT_DOUBLE_EQ(jobs->get(index_id)->progress, 0.25);

  // Window mode: no status item, so the status line is never touched.
  app.tray_status().release();
  HeadlessShell window_shell;
  App window_app(window_shell, 2);
  window_app.tray_status().set("Idle");
  index_progress_listener(events_of(window_app), index_id)(R"({"done":1,"total":2,"file":"b.mp4"})");
  EXPECT_FALSE(window_shell.tray_status());
  EXPECT_DOUBLE_EQ(jobs->get(index_id)->progress, 0.5);  // the job still moves
  app.unlisten(on_index);
}

}  // namespace
}  // namespace tovimar
