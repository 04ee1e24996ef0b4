/*
 * Checks the machine benchmark from three sides: the command in demo mode, the calculation that
 * turns one frame time into figures and a recommendation, and the probe model run on the ONNX
 * Runtime. The first two have fixed inputs and compare exact, rounded numbers; the last depends on
 * the machine, so its time only has to be above zero. Demo mode is an environment variable seen by
 * the whole process, so it is set for one command and cleared again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "inference/catalog.hpp"
#include "inference/compute_probe.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "support/model_fixtures.hpp"
#include "inference/onnx_session.hpp"
#include "inference/runtime_library.hpp"
#include "platform/base_dirs.hpp"
#include "inference/machine_bench.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

// An id that is not in the answer gives JSON null, which callers test with is_null() before they
// read fields.
json model(const json& answer, const std::string& id) {
  for (const auto& m : answer["models"])
    if (m["id"] == id) return m;
  return nullptr;
}

TEST(Benchmark, DemoAnswersTheFixedFigures) {
  test::clear_app_dirs();
  test::make_dual_encoder(*data_dir() / "models" / "siglip-b16");  // a fast model to time
  ::setenv("TOVIMAR_DEMO", "1", 1);
  HeadlessShell shell;
  App app(shell, 1);
  auto r = call_command(app, "benchmark_machine", json::object());
  ::unsetenv("TOVIMAR_DEMO");
  // Asserted only after the variable is cleared: a failing ASSERT leaves the test at once and
  // would keep demo mode on for later tests.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["cpu"], "Apple M2");
  EXPECT_EQ((*r)["cores"], 8);
  EXPECT_DOUBLE_EQ((*r)["ram_gb"].get<double>(), 16.0);
  EXPECT_DOUBLE_EQ((*r)["frame_ms"].get<double>(), 66.7);
  EXPECT_DOUBLE_EQ((*r)["eff_tflops"].get<double>(), 0.3);
  EXPECT_EQ((*r)["device"], "");
  EXPECT_EQ((*r)["recommended_model"], "siglip-b16");
  EXPECT_EQ((*r)["machine_tier"], "Balanced");
  struct Row {
    const char* id;
    double fps, minutes;
    bool enabled, available, installed;
  };
  // The minutes fit 30 / fps, taken before fps is rounded: 30 / 15.0 = 2.0, but 30 / 1.3 would
  // give 23.1, not 23.3. Only siglip-b16 counts as installed, since its folder was made above.
  Row rows[] = {{"mobileclip-s2", 10.5, 2.9, true, true, false},
                {"siglip-b16", 15.0, 2.0, true, true, true},
                {"siglip-so400m", 1.3, 23.3, false, false, false}};
  ASSERT_EQ((*r)["models"].size(), 3u);
  for (const auto& row : rows) {
    json m = model(*r, row.id);
    ASSERT_FALSE(m.is_null()) << row.id;
    EXPECT_DOUBLE_EQ(m["est_fps"].get<double>(), row.fps) << row.id;
    EXPECT_DOUBLE_EQ(m["est_min_per_hour"].get<double>(), row.minutes) << row.id;
    EXPECT_EQ(m["enabled"], row.enabled) << row.id;
    EXPECT_EQ(m["available"], row.available) << row.id;
    EXPECT_EQ(m["installed"], row.installed) << row.id;
  }
}

TEST(Benchmark, MeasuredFiguresAndTheRecommendation) {
  SystemFigures system{"Test CPU", 4, 17179869184ull / 2};
  const ModelCatalog catalog;
  struct Case {
    double frame_ms;
    double frame_out, eff;
    const char* recommended;
  };
  // eff_tflops follows from 20 / frame_ms: 20 / 134.8 = 0.148 and 20 / 400 = 0.05. Zero stands for
  // a failed measurement and must not be divided by.
  Case cases[] = {
      {100 * 20 / compute_probe_gflop, 134.8, 0.148, "siglip-b16"},  // a 100 ms probe
      {400, 400, 0.05, "mobileclip-s2"},                             // below 0.06 TFLOPS
      {0, 0, 0, "mobileclip-s2"},                                    // nothing measured
  };
  for (const auto& c : cases) {
    json a = bench_answer(c.frame_ms, system, false, catalog);
    EXPECT_EQ(a["cpu"], "Test CPU");
    EXPECT_DOUBLE_EQ(a["ram_gb"].get<double>(), 8.0);
    EXPECT_DOUBLE_EQ(a["frame_ms"].get<double>(), c.frame_out);
    EXPECT_DOUBLE_EQ(a["eff_tflops"].get<double>(), c.eff);
    EXPECT_EQ(a["recommended_model"], c.recommended) << c.frame_ms;
  }
  json failed = bench_answer(0, system, false, catalog);
  EXPECT_EQ(failed["machine_tier"], "Lite");
  // With no measurement the estimates are zero, and just the lightest choice stays enabled so that
  // there is still a model to recommend.
  for (const auto& m : failed["models"]) {
    EXPECT_EQ(m["est_fps"], 0.0);
    EXPECT_EQ(m["est_min_per_hour"], 0.0);
    EXPECT_EQ(m["enabled"], m["id"] == "mobileclip-s2") << m["id"];
  }
}

TEST(ComputeProbe, RunsOnTheRuntime) {
  HeadlessShell shell;
  App app(shell, 1);
  locate_onnx_runtime();
  auto session = open_session_from_bytes(compute_probe_model());
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(session->outputs().size(), 1u);
  EXPECT_EQ(session->outputs()[0].name, "y");
  EXPECT_EQ(session->outputs()[0].shape, (std::vector<std::int64_t>{1, 64, 1, 1}));
  // A single run is enough here, as the test asks for a usable time and not a steady one.
  auto ms = time_probe_runs(*session, 1);
  ASSERT_TRUE(ms) << ms.error();
  EXPECT_GT(*ms, 0.0);
}

}  // namespace
}  // namespace tovimar
