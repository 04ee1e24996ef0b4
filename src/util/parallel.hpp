#pragma once
// Runs `work(i)` for every i below n, at most `threads` at once (the calling
// thread among them), on oneTBB; returns when all are done. An exception from
// one item is passed on to the caller once the items under way have ended.
#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace tovimar {

template <class Work>
void for_each_parallel(std::size_t n, unsigned threads, const Work& work) {
  if (n == 0) return;
  if (threads <= 1 || n == 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  // More than the machine's threads would only be refused by oneTBB.
  const auto most = std::min<std::size_t>({threads, n, static_cast<std::size_t>(tbb::info::default_concurrency())});
  tbb::task_arena arena(static_cast<int>(most));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) work(i);
    });
  });
}

}  // namespace tovimar
