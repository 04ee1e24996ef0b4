/*
 * Measures how long one image takes on this machine and turns that into a rating of each embedding
 * model. measure_frame_ms times the caller's run_once or falls back to the scaled compute probe,
 * and read_system_figures gathers processor and memory. bench_answer then combines both with the
 * fixed model table and the catalogue into the JSON answer. A frame time of 0 means nothing was
 * measured, and it passes through as zero speed instead of an error.
 */
#include "inference/machine_bench.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "inference/catalog.hpp"
#include "inference/compute_probe.hpp"
#include "inference/runtime_library.hpp"
#include "log/log.hpp"
#include "platform/cpu_model.hpp"
#include "util/cpu_budget.hpp"

namespace tovimar {

namespace {

using json = nlohmann::json;

constexpr std::string_view machine_bench_log_target = "tovimar_lib::settings::bench";
constexpr double reference_gflop = 20.0;      // one image on the reference model
constexpr double frames_per_hour = 1800.0;    // one frame every two seconds
constexpr double recommend_tflops = 0.06;
constexpr double recommend_minutes = 30.0;
// Added to the measured throughput in comparisons, so that rounding error cannot push a machine
// sitting exactly on a threshold below it.
constexpr double epsilon = 1e-9;

double round_to(double x, double scale) { return std::round(x * scale) / scale; }

// Any failing run discards the whole measurement, so the caller falls back to the probe rather
// than use a mean over fewer runs.
std::optional<double> time_frame_runs(const std::function<Status()>& run_once) {
  if (auto warm = run_once(); !warm) {
    log_warn(machine_bench_log_target, "benchmark run on the embedder failed: {}", warm.error());
    return std::nullopt;
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    if (auto r = run_once(); !r) {
      log_warn(machine_bench_log_target, "benchmark run on the embedder failed: {}", r.error());
      return std::nullopt;
    }
  }
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / 8;
}

}  // namespace

double measure_frame_ms(const std::function<Status()>& run_once) {
  if (run_once)
    if (auto ms = time_frame_runs(run_once)) return *ms;
  // Comes before the probe because the probe opens a model session, and its first result, even a
  // failure, is kept for the process.
  locate_onnx_runtime();
  double probe = run_compute_probe();
  // Scales time by the ratio of operations: a probe of 100 ms becomes 100 * 20 / 14.840857, about
  // 134.8 ms.
  if (probe > 0) return probe * reference_gflop / compute_probe_gflop;
  log_warn(machine_bench_log_target, "built-in compute probe failed: {}", "probe failed on every device");
  return 0;
}

const std::vector<BenchModelRow>& bench_model_table() {
  static const std::vector<BenchModelRow> rows = {
      {"mobileclip-s2", "MobileCLIP-S2", "Lite", 4.0, 0.7, 0.503, 0.579, 0.0, 99, 512, 405, false},
      {"siglip-b16", "SigLIP-B/16", "Balanced", 20.0, 1.0, 0.524, 0.79, 0.06, 203, 768, 815, true},
      {"siglip-so400m", "SigLIP-SO400M", "Pro", 233.0, 0.0, 0.0, 0.0, 3.0, 878, 1152, 3500, false},
  };
  return rows;
}

SystemFigures read_system_figures() {
  SystemFigures f;
  f.cpu = cpu_model_name();
  if (f.cpu.empty()) f.cpu = "未知 CPU";
  f.cores = usable_cores();
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1, which leaves ram_bytes at 0. The product is formed in 64 bits
  // so that it cannot overflow a narrower long.
  if (pages > 0 && page > 0) f.ram_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  return f;
}

nlohmann::json bench_answer(double frame_ms, const SystemFigures& system, bool demo, const ModelCatalog& catalog) {
  std::string cpu = system.cpu;
  unsigned cores = system.cores;
  double ram_tenths = 0, eff = 0;
  if (demo) {
    cpu = "Apple M2";
    ram_tenths = 160;
    frame_ms = 66.7;
    eff = reference_gflop / (frame_ms / 1000) / 1000;
    cores = 8;
  } else {
    // Memory is held in tenths of a GiB, so dividing by 10 at the end gives one decimal: 16 GiB
    // becomes 160 and then 16.0.
    ram_tenths = std::round(static_cast<double>(system.ram_bytes) / 1073741824.0 * 10);
    eff = frame_ms > 0 ? reference_gflop / (frame_ms / 1000) / 1000 : 0;
  }
  const double fps = frame_ms > 0 ? 1000 / frame_ms : 0;
  // Both limits must hold. Throughput is 20 / frame_ms, so 0.06 is reached at about 333 ms, while
  // 30 minutes per hour of video needs only 1 frame per second. The fps test comes before the
  // division by it.
  const bool strong = eff + epsilon >= recommend_tflops && fps > 0 && frames_per_hour / fps / 60 <= recommend_minutes;
  const std::string recommended = strong ? "siglip-b16" : "mobileclip-s2";
  std::string tier = "Lite";
  json models = json::array();
  for (const auto& row : bench_model_table()) {
    if (row.id == recommended) tier = row.tier;
    // A row without its own factor is scaled by operations: 20 / 233 is about 0.086, so at 66.7 ms
    // per frame siglip-so400m gets 1.3 frames per second and 23.3 minutes per hour.
    const double factor = row.speed_factor > 0 ? row.speed_factor : reference_gflop / row.gflops;
    const double raw = factor * fps;
    const bool in_catalog = catalog.find(row.id).has_value();
    models.push_back({{"id", row.id},
                      {"name", row.name},
                      {"tier", row.tier},
                      {"params_m", row.params_m},
                      {"dim", row.dim},
                      {"gflops", row.gflops},
                      {"quality", ""},
                      {"map", row.map},
                      {"top1", row.top1},
                      {"est_fps", round_to(raw, 10)},
                      {"est_min_per_hour", raw > 0 ? round_to(frames_per_hour / raw / 60, 10) : 0.0},
                      {"download_mb", row.download_mb},
                      {"min_tflops", row.min_tflops},
                      {"enabled", eff + epsilon >= row.min_tflops && in_catalog},
                      {"available", in_catalog},
                      {"installed", row.installed}});
  }
  return json{{"cpu", cpu},
              {"cores", cores},
              {"ram_gb", ram_tenths / 10},
              {"frame_ms", round_to(frame_ms, 10)},
              {"eff_tflops", round_to(eff, 1000)},
              {"device", ""},
              {"machine_tier", tier},
              {"recommended_model", recommended},
              {"models", models}};
}

}  // namespace tovimar
