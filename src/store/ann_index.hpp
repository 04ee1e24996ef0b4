#pragma once
// The approximate nearest-neighbour index of a vector column (a navigable
// small-world graph). It is derived from one matrix snapshot and never changes
// afterwards: it points into that snapshot's rows instead of copying them, so
// it costs only its graph. Rows appended later are not in it, and rows deleted
// later must be filtered out by the caller.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/vector_matrix.hpp"

namespace tovimar {

struct AnnParams {
  std::size_t m = 16;                 // links per node
  std::size_t ef_construction = 64;   // candidate list while building
  std::size_t ef_search = 128;        // candidate list while searching (at least k)
};

class AnnIndex {
 public:
  ~AnnIndex();
  // Builds over every row of the snapshot (on all cores).
  static std::shared_ptr<const AnnIndex> build(std::shared_ptr<const VectorMatrix> rows, AnnParams params = {});

  // About the k nearest rows of the snapshot, nearest first.
  std::vector<Neighbour> search(const float* query, std::size_t k) const;

  std::size_t size() const { return rows_->rows(); }
  std::int64_t max_rowid() const { return rows_->max_rowid(); }

 private:
  struct Impl;
  AnnIndex() = default;
  std::shared_ptr<const VectorMatrix> rows_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovimar
