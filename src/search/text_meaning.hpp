#pragma once
// Scores by meaning of transcript and caption rows: the stored text embeddings
// of the rows' texts laid out in one contiguous matrix, one matrix row per text
// row that has a vector, scored against the query's vector by the store's
// vectorised kernel; and the calibration that keeps only the scores clearly
// above the search's typical score. Pure computation in memory.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/text_rows.hpp"

namespace tovimar {

// One row of a table (by its position) and its score.
struct ScoredRow {
  std::uint32_t row = 0;
  float score = 0;
  friend bool operator==(const ScoredRow&, const ScoredRow&) = default;
};

// Sum of a[i]·b[i] over the shorter length, in 32-bit floats, in index order.
float dot_product(std::span<const float> a, std::span<const float> b);

// The stored text embeddings keyed by the numeric text key of TextRow.
using TextVectorMap = std::unordered_map<std::string, std::vector<float>>;
class KeyedTextVectors {
 public:
  // Keys that are not 16 hexadecimal digits are passed over.
  explicit KeyedTextVectors(std::shared_ptr<const TextVectorMap> vectors);
  // The stored vector of a text key, or an empty span.
  std::span<const float> find(std::uint64_t key) const;

 private:
  std::shared_ptr<const TextVectorMap> source_;
  std::unordered_map<std::uint64_t, std::span<const float>> by_key_;
};

// The vectors of the transcript rows, then of the caption rows, for queries of
// `dim` values. Immutable once built; it keeps what it was built from.
class TextVectorMatrix {
 public:
  TextVectorMatrix(std::shared_ptr<const TextVectorMap> vectors, TextTableRef speech, TextTableRef captions,
                   std::size_t dim);

  // One score per transcript row, then one per caption row: the dot product
  // of the query with the row text's stored vector (over the shorter length
  // for a vector of another length), 0 for a row without one and for a
  // product that is not a number.
  std::vector<float> scores(std::span<const float> query) const;

  bool built_from(const std::shared_ptr<const TextVectorMap>& vectors, const TextTableRef& speech,
                  const TextTableRef& captions, std::size_t dim) const {
    return vectors_ == vectors && speech_ == speech && captions_ == captions && dim_ == dim;
  }

 private:
  std::shared_ptr<const TextVectorMap> vectors_;
  TextTableRef speech_, captions_;
  std::size_t dim_ = 0;
  std::size_t rows_ = 0;                     // transcript and caption rows
  std::vector<float> data_;                  // one vector of dim_ values per entry of row_of_
  std::vector<std::uint32_t> row_of_;        // the text row of each matrix row, ascending
  std::vector<std::pair<std::uint32_t, std::span<const float>>> odd_;  // rows whose vector has another length
};

// The matrix of the latest sources, built once and shared by the searches that use it.
class TextVectorMatrixCache {
 public:
  std::shared_ptr<const TextVectorMatrix> get(const std::shared_ptr<const TextVectorMap>& vectors,
                                              const TextTableRef& speech, const TextTableRef& captions,
                                              std::size_t dim);

 private:
  std::mutex mutex_;
  std::shared_ptr<const TextVectorMatrix> current_;
};

// max(median + 0.04, 0.8) of scores that are all numbers (the median is the
// element at n / 2 of the sorted scores).
float calibration_threshold(std::span<const float> scores);

// Each score 0 below max(median + 0.04, 0.8), else 0.45..0.85 by its distance
// above that threshold. A score that is not a number counts as 0.
std::vector<float> calibrate_scores(std::vector<float> scores);

// The scores that calibrate to more than 0, calibrated, by position ascending.
// The scores are all numbers.
std::vector<ScoredRow> calibrated_rows(std::span<const float> scores);

}  // namespace tovimar
