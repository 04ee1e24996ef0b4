#pragma once
// Synthetic embeddings for the benchmarks: a fast deterministic generator and
// scaling to unit length; and the process's CPU time and the wall clock, for
// the runs measured beside their floors.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tovimar::bench {

struct Rng {
  std::uint64_t s = 88172645463325252ull;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f; }
};

inline void normalise(float* v, std::size_t dim) {
  float n = 0;
  for (std::size_t i = 0; i < dim; ++i) n += v[i] * v[i];
  n = std::sqrt(n);
  for (std::size_t i = 0; i < dim; ++i) v[i] /= n;
}

// CPU seconds of every thread of the process.
inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tovimar::bench
