#pragma once
// The exact search benches' floor: the k nearest rows of a vector matrix by a
// bare all-core scan, each worker keeping its own k best, ties by row id. The
// distance is the bench's own, so the floor runs none of the search code it
// is measured against.
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "store/vector_matrix.hpp"

namespace tovimar::bench {

template <class Distance>
std::size_t floor_scan(const VectorMatrix& m, const float* q, std::size_t k, const Distance& distance) {
  using Hit = std::pair<float, std::int64_t>;
  tbb::combinable<std::vector<Hit>> partial;
  const auto& chunks = m.chunks();
  const std::size_t dim = m.dim();
  tbb::parallel_for(std::size_t{0}, chunks.size(), [&](std::size_t c) {
    auto& heap = partial.local();
    const auto& chunk = *chunks[c];
    for (std::size_t r = 0; r < chunk.rowids.size(); ++r) {
      const Hit h{distance(q, chunk.data.data() + r * dim), chunk.rowids[r]};
      if (heap.size() < k) {
        heap.push_back(h);
        std::push_heap(heap.begin(), heap.end());
      } else if (h < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = h;
        std::push_heap(heap.begin(), heap.end());
      }
    }
  });
  std::vector<Hit> all;
  partial.combine_each([&](const std::vector<Hit>& h) { all.insert(all.end(), h.begin(), h.end()); });
  std::sort(all.begin(), all.end());
  return std::min(all.size(), k);
}

}  // namespace tovimar::bench
