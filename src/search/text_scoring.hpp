#pragma once
// Scoring of transcript, caption and on-screen-text rows against a query: the
// query's terms, the keyword score of a row, the score by meaning from stored
// text embeddings (calibrated across one search), and the ranking that joins a
// file's scoring rows into at most three passages. Pure computation in memory.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/text_rows.hpp"

namespace tovimar {

// One scored stretch of one file.
struct TextPassage {
  double start = 0;
  double end = 0;
  float score = 0;
  std::string text;
};

// One file's passages in one table, best first (at most three after ranking).
struct PassageGroup {
  std::string name;  // the `name` of the file's first scoring row
  std::vector<TextPassage> passages;
};

// File path -> group, in the order the files first scored.
struct GroupMap {
  std::vector<std::pair<std::string, PassageGroup>> groups;
  bool empty() const { return groups.empty(); }
};

// Words of the normalised query without stop words (unless only stop words are
// left), CJK words as pairs of adjacent characters, neighbouring repeats once.
std::vector<std::string> query_terms(std::string_view normalized_query);

// The terms that do not name on-screen text itself ("sign", "poster", ...);
// all of them when none is left.
std::vector<std::string> ocr_terms(const std::vector<std::string>& terms);

// The terms with what every row's test needs, computed once per search.
struct PreparedTerms {
  struct Term {
    std::string text;
    bool cjk = false;
    std::size_t chars = 0;
  };
  std::vector<Term> terms;
  std::size_t needed = 0;  // matches a row needs to score
  std::string phrase;      // " q " when q has two or more words, else empty
};
PreparedTerms prepare_terms(const std::vector<std::string>& terms, std::string_view normalized_query);

// In [0, 1]: matched share of the terms × 0.8, plus 0.2 when the whole query of
// two or more words occurs as whole words in the row.
float keyword_score(const PreparedTerms& terms, std::string_view norm);
float keyword_score(const std::vector<std::string>& terms, std::string_view normalized_query, std::string_view norm);

// Sum of a[i]·b[i] over the shorter length, in 32-bit floats.
float dot_product(std::span<const float> a, std::span<const float> b);

// The stored text embeddings keyed by the numeric text key of TextRow.
using TextVectorMap = std::unordered_map<std::string, std::vector<float>>;
class KeyedTextVectors {
 public:
  // Keys that are not 16 hexadecimal digits are passed over.
  explicit KeyedTextVectors(std::shared_ptr<const TextVectorMap> vectors);
  // The stored vector of a text key, or an empty span.
  std::span<const float> find(std::uint64_t key) const;
  const std::shared_ptr<const TextVectorMap>& source() const { return source_; }

 private:
  std::shared_ptr<const TextVectorMap> source_;
  std::unordered_map<std::uint64_t, std::span<const float>> by_key_;
};

// dot_product with the row text's stored vector; 0 when it has none, and 0 for a
// product that is not a number.
float text_vector_score(std::span<const float> query, const KeyedTextVectors& vectors, const TextRow& row);

// One score per transcript row, then one per caption row.
std::vector<float> semantic_scores(std::span<const float> query, const KeyedTextVectors& vectors,
                                   const std::vector<TextRow>& speech, const std::vector<TextRow>& captions);

// Each score 0 below max(median + 0.04, 0.8), else 0.45..0.85 by its distance
// above that threshold. A score that is not a number counts as 0.
std::vector<float> calibrate_scores(std::vector<float> scores);

// Rows scored (keyword, or the larger of keyword and semantic score), grouped
// per file and joined into passages. `semantic` pairs with the rows in order.
GroupMap rank_speech_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows,
                          std::span<const float> semantic);
GroupMap rank_caption_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows,
                           std::span<const float> semantic);
GroupMap rank_ocr_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows);

}  // namespace tovimar

namespace tovimar {

// The keyed form of the latest stored-embeddings snapshot, built once per
// snapshot and shared by the searches that use it.
class KeyedTextVectorsCache {
 public:
  std::shared_ptr<const KeyedTextVectors> get(const std::shared_ptr<const TextVectorMap>& vectors);

 private:
  std::mutex mutex_;
  std::shared_ptr<const KeyedTextVectors> current_;
};

}  // namespace tovimar
