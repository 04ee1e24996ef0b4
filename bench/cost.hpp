#pragma once
// Wall and processor seconds of a piece of work, the processor time counting
// this program and the child processes it has waited for.
#include <sys/resource.h>

#include <chrono>

namespace tovimar::bench {

inline double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  }
  return total;
}

struct Cost {
  double wall = 0, cpu = 0;
};

template <class Work>
Cost cost_of(const Work& work) {
  const auto started = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), cpu_seconds() - cpu};
}

}  // namespace tovimar::bench
