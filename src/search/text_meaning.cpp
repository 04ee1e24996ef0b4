/*
 * Scores text rows against a query vector and calibrates the result. KeyedTextVectors turns the
 * map's hexadecimal keys into numbers; TextVectorMatrix uses it once, while being built, to copy
 * the vectors of the expected length into one block and to keep the rest as spans into the shared
 * map. The output of scores() holds no NaN, which calibrated_rows and calibration_threshold rely
 * on; calibrate_scores clears NaN itself. TextVectorMatrixCache keeps a single matrix and replaces
 * it when a caller comes with other sources.
 */
#include "search/text_meaning.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "store/vector_matrix.hpp"

namespace tovimar {

namespace {

// Rows per kernel call and also the length of the stack buffer `dots` in scores(), so each running
// task needs 256 floats, or 1 KiB, of stack for it.
constexpr std::size_t meaning_block_rows = 256;

// dot_product of two spans, 0 when it is not a number.
float product_or_zero(std::span<const float> a, std::span<const float> b) {
  const float s = dot_product(a, b);
  return std::isnan(s) ? 0.0f : s;
}

// The scores in an order-keeping unsigned form: a < b as floats (the two
// zeros aside) exactly when key(a) < key(b).
std::uint32_t order_key(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  // The bits of a negative float grow as its value falls, so they are all flipped; other values
  // get the top bit set, which lifts them above every negative. -1.0 (0xBF800000) becomes
  // 0x407FFFFF and 1.0 (0x3F800000) becomes 0xBF800000.
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

// The element at `nth` of the sorted scores: their count per top 16 bits of
// the key finds the stretch that holds it, and only that stretch is sorted.
float nth_score(std::span<const float> scores, std::size_t nth) {
  constexpr std::size_t buckets = 1 << 16;
  // Each thread counts into its own table, so the increments need no atomics; the tables are added
  // up once the loop has ended.
  tbb::combinable<std::vector<std::uint32_t>> partial([] { return std::vector<std::uint32_t>(buckets, 0); });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, scores.size(), 16384), [&](const auto& range) {
    auto& counts = partial.local();
    for (std::size_t i = range.begin(); i != range.end(); ++i) ++counts[order_key(scores[i]) >> 16];
  });
  std::vector<std::uint64_t> counts(buckets, 0);
  partial.combine_each([&](const std::vector<std::uint32_t>& c) {
    for (std::size_t b = 0; b < buckets; ++b) counts[b] += c[b];
  });
  // Needs nth < scores.size(), otherwise the walk runs past the last bucket. With counts 3, 5, 2
  // and nth 6 it stops at bucket 1 with below = 3, and the answer is element 3, counted from 0, of
  // that bucket's sorted scores.
  std::size_t bucket = 0, below = 0;
  while (below + counts[bucket] <= nth) below += counts[bucket++];
  std::vector<float> stretch;
  stretch.reserve(counts[bucket]);
  for (float s : scores)
    if (order_key(s) >> 16 == bucket) stretch.push_back(s);
  auto at = stretch.begin() + static_cast<std::ptrdiff_t>(nth - below);
  std::nth_element(stretch.begin(), at, stretch.end());
  return *at;
}

// With threshold 0.8 a score of 0.8 gives 0.45, 0.85 gives 0.65, and 0.9 or more gives 0.85. The
// jump from 0 to 0.45 at the threshold is what tells a kept score from a dropped one.
float calibrated(float s, float threshold) { return threshold > s ? 0.0f : 0.45f + 0.4f * std::min((s - threshold) / 0.1f, 1.0f); }

}  // namespace

float dot_product(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Negative zero is the exact neutral start of a float sum: -0.0 + x is x even when x is -0.0,
  // whereas starting at +0.0 would lose that sign.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

KeyedTextVectors::KeyedTextVectors(std::shared_ptr<const TextVectorMap> vectors) : source_(std::move(vectors)) {
  if (!source_) return;
  by_key_.reserve(source_->size());
  // The spans stored here point into the map's own vectors, so they stay valid only while source_
  // holds the map and nobody changes it. A null map leaves the index empty.
  for (const auto& [key, vec] : *source_) {
    std::uint64_t k = 0;
    if (key.size() != 16) continue;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), k, 16);
    // from_chars stops at the first character that is no hexadecimal digit and still reports
    // success, so the end position has to be checked too. Sixteen digits fill 64 bits exactly and
    // can't overflow.
    if (ec != std::errc() || end != key.data() + key.size()) continue;
    by_key_.emplace(k, std::span<const float>(vec));
  }
}

std::span<const float> KeyedTextVectors::find(std::uint64_t key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? std::span<const float>() : it->second;
}

TextVectorMatrix::TextVectorMatrix(std::shared_ptr<const TextVectorMap> vectors, TextTableRef speech,
                                   TextTableRef captions, std::size_t dim)
    : vectors_(std::move(vectors)), speech_(std::move(speech)), captions_(std::move(captions)), dim_(dim) {
  const std::size_t spoken = speech_ ? speech_->rows.size() : 0;
  rows_ = spoken + (captions_ ? captions_->rows.size() : 0);
  auto row_at = [&](std::size_t i) -> const TextRow& {
    return i < spoken ? speech_->rows[i] : captions_->rows[i - spoken];
  };
  // Needed only during construction: the spans it returns refer to the map held by vectors_, not
  // to this index.
  const KeyedTextVectors keyed(vectors_);
  std::vector<std::span<const float>> stored(rows_);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows_, 4096), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) stored[i] = keyed.find(row_at(i).text_key);
  });
  // Runs serially so that row_of_ comes out ascending and its size is known before data_ is
  // allocated; the parallel copy then writes each vector to its own fixed place.
  for (std::size_t i = 0; i < rows_; ++i) {
    if (stored[i].empty()) continue;
    if (stored[i].size() == dim_ && dim_ > 0)
      row_of_.push_back(static_cast<std::uint32_t>(i));
    else
      odd_.emplace_back(static_cast<std::uint32_t>(i), stored[i]);
  }
  data_.resize(row_of_.size() * dim_);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, row_of_.size(), 4096), [&](const auto& range) {
    for (std::size_t j = range.begin(); j != range.end(); ++j)
      std::memcpy(data_.data() + j * dim_, stored[row_of_[j]].data(), dim_ * sizeof(float));
  });
}

std::vector<float> TextVectorMatrix::scores(std::span<const float> query) const {
  std::vector<float> out(rows_, 0.0f);
  if (query.size() == dim_) {
    // Rounded up so that the last, partly filled block is counted: 600 rows give 855 / 256 = 3
    // blocks, the last with 88 rows.
    const std::size_t blocks = (row_of_.size() + meaning_block_rows - 1) / meaning_block_rows;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const auto& range) {
      float dots[meaning_block_rows];
      for (std::size_t b = range.begin(); b != range.end(); ++b) {
        const std::size_t first = b * meaning_block_rows, n = std::min(meaning_block_rows, row_of_.size() - first);
        dot_products(query.data(), data_.data() + first * dim_, n, dim_, dots);
        for (std::size_t j = 0; j < n; ++j) out[row_of_[first + j]] = std::isnan(dots[j]) ? 0.0f : dots[j];
      }
    });
  } else {
    // A query of another length can't go through the kernel, which reads dim_ values per row, so
    // each row is multiplied over the shorter length.
    for (std::size_t j = 0; j < row_of_.size(); ++j)
      out[row_of_[j]] = product_or_zero(query, {data_.data() + j * dim_, dim_});
  }
  for (const auto& [row, vector] : odd_) out[row] = product_or_zero(query, vector);
  return out;
}

std::shared_ptr<const TextVectorMatrix> TextVectorMatrixCache::get(const std::shared_ptr<const TextVectorMap>& vectors,
                                                                   const TextTableRef& speech,
                                                                   const TextTableRef& captions, std::size_t dim) {
  {
    std::lock_guard lock(mutex_);
    // Sources are compared by pointer, not by content, so a reloaded map or table leads to a new
    // matrix even if its values are equal.
    if (current_ && current_->built_from(vectors, speech, captions, dim)) return current_;
  }
  // Built outside the lock: two first callers may both build; the later one stays.
  auto matrix = std::make_shared<const TextVectorMatrix>(vectors, speech, captions, dim);
  std::shared_ptr<const TextVectorMatrix> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  dropped = std::exchange(current_, matrix);
  return matrix;
}

float calibration_threshold(std::span<const float> scores) {
  if (scores.empty()) return 0.8f;
  // The median decides only when it lies above 0.76: when fewer than the
  // upper half of the scores do, the threshold is 0.8 and no median is needed.
  const std::size_t mid = scores.size() / 2;
  // Tests the same float expression that forms the threshold below, so rounding can't make the
  // count and the final maximum disagree.
  auto high = [](float s) { return s + 0.04f > 0.8f; };
  const std::size_t above = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, scores.size(), 16384), std::size_t{0},
      [&](const auto& range, std::size_t n) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) n += high(scores[i]);
        return n;
      },
      std::plus<>());
  // The median is high only if all positions from mid upwards are. For 0.7, 0.75, 0.8, 0.82, 0.9,
  // mid is 2 and three scores must be high; three are, so the threshold becomes 0.8 + 0.04 = 0.84.
  if (above < scores.size() - mid) return 0.8f;
  return std::max(nth_score(scores, mid) + 0.04f, 0.8f);
}

std::vector<float> calibrate_scores(std::vector<float> scores) {
  if (scores.empty()) return scores;
  // Has to come before the threshold: a NaN would distort the median, and as it fails every
  // comparison it would pass through calibrated() as NaN.
  for (float& s : scores)
    if (std::isnan(s)) s = 0.0f;
  const float threshold = calibration_threshold(scores);
  for (float& s : scores) s = calibrated(s, threshold);
  return scores;
}

std::vector<ScoredRow> calibrated_rows(std::span<const float> scores) {
  std::vector<ScoredRow> out;
  const float threshold = calibration_threshold(scores);
  // The exact opposite of the test in calibrated(), so a score equal to the threshold is kept and
  // each row listed scores at least 0.45.
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (!(threshold > scores[i])) out.push_back({static_cast<std::uint32_t>(i), calibrated(scores[i], threshold)});
  return out;
}

}  // namespace tovimar
