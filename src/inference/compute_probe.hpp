#pragma once
// The compute probe: a small fixed convolution network, built in memory, whose timing
// stands in for the image tower when no embedding model can be loaded.
#include <cstddef>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

class OnnxSession;

// Floating-point operations of one probe run: 2 x (112*112*64*27 + 16 * 112*112*64*576).
inline constexpr double compute_probe_gflop = 14.840857;

// The probe network as an ONNX model (graph `compute_probe`, input `pixel_values`
// [1, 3, 224, 224], output `y` [1, 64, 1, 1]).
const std::vector<std::byte>& compute_probe_model();

// Mean milliseconds per run over n runs on a zero image; the first failing run is the error.
Result<double> time_probe_runs(OnnxSession& session, int n);

// Milliseconds per probe run on the CPU, 0 when the probe failed. Measured once per
// process; concurrent first callers wait for that measurement.
double run_compute_probe();

}  // namespace tovimar
