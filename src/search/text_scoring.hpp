#pragma once
// Scoring of transcript, caption and on-screen-text rows against a query: the
// query's terms, the keyword score of a row (tested row by row, or found
// through a table's word index), and the ranking that joins a file's scoring
// rows into at most three passages. Pure computation in memory.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/text_meaning.hpp"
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

// The rows of the table that score by keywords, by position ascending, each
// with keyword_score of its text: found through the table's word index, so
// only rows that hold a matching word are tested.
std::vector<ScoredRow> keyword_rows(const PreparedTerms& terms, const TextTable& table);

enum class TextKind { speech, caption, onscreen };

// The table's scoring rows (the larger of the keyword and the meaning score,
// `semantic` by position ascending), grouped per file and joined into passages
// as the rank_*_rows below.
GroupMap rank_table_rows(TextKind kind, const PreparedTerms& terms, const TextTable& table,
                         std::span<const ScoredRow> semantic);

// Rows scored (keyword, or the larger of keyword and semantic score), grouped
// per file and joined into passages. `semantic` pairs with the rows in order.
// Every row is tested by keywords.
GroupMap rank_speech_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows,
                          std::span<const float> semantic);
GroupMap rank_caption_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows,
                           std::span<const float> semantic);
GroupMap rank_ocr_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows);

}  // namespace tovimar
