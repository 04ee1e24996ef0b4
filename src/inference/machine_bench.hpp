#pragma once
// The machine benchmark behind `benchmark_machine`: the speed of one image embedding
// (the configured model's image tower, else the compute probe scaled to it), the
// processor and memory, and a rating of each embedding model for this machine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tovimar {

class ModelCatalog;

struct BenchModelRow {
  std::string id, name, tier;
  double gflops = 0;
  double speed_factor = 0;  // relative to the measured model; 0: derived from gflops
  double map = 0, top1 = 0;
  double min_tflops = 0;
  std::uint32_t params_m = 0, dim = 0, download_mb = 0;
  bool installed = false;  // the table's fixed flag
};

// The three rated models, in order.
const std::vector<BenchModelRow>& bench_model_table();

struct SystemFigures {
  std::string cpu;          // the first processor's brand, trimmed ("未知 CPU" when none is reported)
  unsigned cores = 0;       // processors available to this process
  std::uint64_t ram_bytes = 0;
};

SystemFigures read_system_figures();

// Milliseconds per frame: `run_once` (one image through the image tower) run once
// to warm up, then timed over eight runs; when there is none or a run fails, the
// built-in compute probe scaled to the reference model; 0 when neither works.
double measure_frame_ms(const std::function<Status()>& run_once);

// The benchmark's answer for a measured frame time (0: nothing could be measured).
// With demo set, fixed demonstration figures replace the measured ones. Each
// model row says whether the catalogue can download it.
nlohmann::json bench_answer(double frame_ms, const SystemFigures& system, bool demo, const ModelCatalog& catalog);

}  // namespace tovimar
