#pragma once
// The in-memory copy of one table's vector column: a snapshot made of
// immutable chunks of contiguous float rows, each row tagged with its row id
// (ascending across the whole snapshot). It is derived from the store and never
// written back. A write makes a new snapshot that shares every chunk it did not
// touch, so readers keep scanning the snapshot they took.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tovimar {

struct VectorChunk {
  std::vector<std::int64_t> rowids;
  std::vector<float> data;  // rowids.size() rows of dim floats
};

struct Neighbour {
  float distance = 0;
  std::int64_t rowid = 0;
  friend bool operator<(const Neighbour& a, const Neighbour& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.rowid < b.rowid);
  }
};

class VectorMatrix {
 public:
  static constexpr std::size_t chunk_rows = 4096;

  explicit VectorMatrix(std::uint32_t dim) : dim_(dim) {}

  std::uint32_t dim() const { return dim_; }
  std::size_t rows() const { return rows_; }
  const std::vector<std::shared_ptr<const VectorChunk>>& chunks() const { return chunks_; }
  std::int64_t max_rowid() const;

  // `base` with rows appended (their row ids above every present one). When
  // the caller holds the only reference to `base` and to its last chunk, they
  // are extended in place; otherwise the last chunk is copied and the others
  // are shared.
  static std::shared_ptr<const VectorMatrix> with_rows(std::shared_ptr<const VectorMatrix> base,
                                                       std::span<const std::int64_t> rowids,
                                                       std::span<const float> data);
  // A copy without the given rows (sorted ascending); untouched chunks are shared.
  std::shared_ptr<const VectorMatrix> without_rows(std::span<const std::int64_t> sorted_rowids) const;
  // The row of a row id, or null.
  const float* find(std::int64_t rowid) const;
  // Number of rows with an id at most `rowid`.
  std::size_t count_up_to(std::int64_t rowid) const;

  // Builder for a full load: rows must come in ascending row id order.
  void push_back(std::int64_t rowid, const float* row);

 private:
  std::uint32_t dim_;
  std::size_t rows_ = 0;
  std::vector<std::shared_ptr<const VectorChunk>> chunks_;
  std::shared_ptr<VectorChunk> open_;  // chunk being filled by push_back (owned by this matrix alone)
};

// Squared Euclidean distance in 32-bit floats (vectorised for the running processor).
float squared_l2(const float* a, const float* b, std::size_t dim);

// The dot products of `query` with `n` rows of `dim` floats laid one after
// another, into out[0..n) (vectorised like squared_l2; the products are summed
// in lanes, not in index order).
void dot_products(const float* query, const float* rows, std::size_t n, std::size_t dim, float* out);

// The k nearest rows to `query`, nearest first (ties by row id). With `allowed`
// (sorted row ids), only those rows are considered. Rows whose distance is not a
// number are passed over. Runs on all cores.
std::vector<Neighbour> nearest_exact(const VectorMatrix& m, const float* query, std::size_t k,
                                     const std::vector<std::int64_t>* allowed = nullptr,
                                     std::int64_t min_rowid_exclusive = INT64_MIN);

}  // namespace tovimar
