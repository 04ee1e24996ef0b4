#pragma once
// The approximate nearest-neighbour index of a vector column (a hierarchical
// navigable small-world graph). It is derived from one matrix snapshot and
// never changes afterwards: it points into that snapshot's rows instead of
// copying them, so it costs only its graph. Rows appended later are not in it,
// and rows deleted later must be filtered out by the caller.
//
// The graph can be saved to a file and loaded over a later snapshot that still
// holds every row it names (row ids are never reused and vectors never change).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "store/vector_matrix.hpp"
#include "util/result.hpp"

namespace tovimar {

struct AnnParams {
  std::size_t m = 24;                 // links per node (twice as many on the ground layer)
  std::size_t ef_construction = 128;  // candidate list while building
};

class AnnIndex {
 public:
  ~AnnIndex();
  // Builds over every row of the snapshot (on all cores).
  static std::shared_ptr<const AnnIndex> build(std::shared_ptr<const VectorMatrix> rows, AnnParams params = {});
  // Loads a graph written by `save` over `rows`; fails when the file is not a
  // whole, well-formed graph of this dimension or names a row `rows` lacks.
  static Result<std::shared_ptr<const AnnIndex>> load(const std::filesystem::path& file,
                                                      std::shared_ptr<const VectorMatrix> rows);
  // Writes the graph (not the vectors) atomically.
  Status save(const std::filesystem::path& file) const;

  // About the k nearest rows of the snapshot, nearest first, with the
  // candidate list that `search_breadth` chooses.
  std::vector<Neighbour> search(const float* query, std::size_t k) const;
  // The same with a given candidate list (at least k).
  std::vector<Neighbour> search(const float* query, std::size_t k, std::size_t ef) const;
  // The candidate list for k answers from a graph of `rows` nodes: wider for
  // larger graphs and larger k, so recall holds up as the table grows.
  static std::size_t search_breadth(std::size_t rows, std::size_t k);

  // The share of true neighbours the graph found for a sample of its own rows
  // when it was built (nothing for a graph saved before that was measured).
  // Data without neighbourhood structure (uniform noise) defeats any graph; the
  // store then searches exactly.
  std::optional<double> measured_recall() const { return recall_; }
  bool trusted() const { return !recall_ || *recall_ >= min_trusted_recall; }
  static constexpr double min_trusted_recall = 0.9;

  std::size_t size() const;
  std::int64_t max_rowid() const { return max_rowid_; }
  // Whether the graph holds exactly the rows of `m` (nothing appended or deleted since).
  bool covers(const VectorMatrix& m) const;

 private:
  struct Graph;
  AnnIndex() = default;
  double sample_recall() const;
  std::shared_ptr<const VectorMatrix> rows_;
  std::unique_ptr<Graph> graph_;
  std::int64_t max_rowid_ = INT64_MIN;
  std::optional<double> recall_;
};

}  // namespace tovimar
