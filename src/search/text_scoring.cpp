/*
 * Scores text rows against a query and turns each file's scoring rows into at most three passages.
 * The query is split into terms, the terms are prepared once, and rows get a keyword score in one
 * of two ways: by testing row after row, or by counting the rows a word index gives for each term.
 * Both ways must keep to the same matching rule, or one query would score differently by route. A
 * higher meaning score replaces the keyword score, and rows above 0 then pass, by ascending
 * position, through one shared path of grouping, joining and ranking.
 */
#include "search/text_scoring.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <tbb/parallel_for.h>

#include "embedder/unicode_text.hpp"
#include "search/vector_search.hpp"
#include "search/text_normalize.hpp"
#include "util/utf8.hpp"

namespace tovimar {

namespace {

constexpr std::array<std::string_view, 47> stop_words = {
    "a",    "an",   "the",  "and",   "or",    "of",   "to",   "in",   "on",      "at",       "for",    "with",
    "is",   "are",  "was",  "be",    "it",    "this", "that", "i",    "you",     "we",       "he",     "she",
    "they", "my",   "your", "our",   "me",    "so",   "do",   "not",  "but",     "what",     "about",  "from",
    "as",   "by",   "just", "say",   "says",  "said", "someone", "somebody", "people", "talking", "saying"};

// "saying" is also a stop word, so query_terms has already dropped it by the time ocr_terms runs,
// unless the query held nothing but stop words.
constexpr std::array<std::string_view, 21> onscreen_intent_words = {
    "sign", "signs", "signboard", "poster", "posters", "banner", "label", "labels", "board", "billboard", "text",
    "word", "words", "writing", "written", "reads", "reading", "saying", "caption", "title", "screen"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Byte length of the first `chars` characters of a text (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. Stopping at the
  // next character's first byte keeps characters whole: "caféine" with 4 gives 5 bytes, as é takes
  // two.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) break;
      ++seen;
    }
  }
  return i;
}

// CJK terms are sought anywhere in the row, other terms word by word. term_rows applies the same
// rule to the word index, so a change here has to be made there too.
bool term_matches(const PreparedTerms::Term& term, std::string_view norm) {
  if (term.cjk) return contains_text(term.text, norm);
  // Both ways of matching need the term's first four characters (or the whole
  // term when shorter) somewhere in the row: a cheap test that rules out most rows.
  const std::string_view probe(term.text.data(), prefix_bytes(term.text, 4));
  if (!contains_text(probe, norm)) return false;
  for (std::size_t pos = 0; pos <= norm.size();) {
    std::size_t space = norm.find(' ', pos);
    if (space == std::string_view::npos) space = norm.size();
    const std::string_view word = norm.substr(pos, space - pos);
    if (word == term.text) return true;
    // The shorter of word and term must have at least four characters and begin the longer one.
    // "boat" and "boats" match either way round; "cat" and "cats" do not. An empty word between
    // two spaces has no characters and fails as well.
    const bool word_shorter = word.size() < term.text.size();
    const std::string_view shorter = word_shorter ? word : std::string_view(term.text);
    const std::string_view longer = word_shorter ? std::string_view(term.text) : word;
    const std::size_t shorter_chars = word_shorter ? char_count(word) : term.chars;
    if (shorter_chars >= 4 && longer.starts_with(shorter)) return true;
    pos = space + 1;
  }
  return false;
}

enum class JoinText { append, best };

struct RankRules {
  bool transcript = false;  // start/end from the row; otherwise t .. t + 2
  JoinText join = JoinText::best;
};

// Passages of one file: sorted by start, joined across gaps of at most two
// seconds, the three best kept.
std::vector<TextPassage> merge_passages(std::vector<TextPassage> passages, JoinText join) {
  std::stable_sort(passages.begin(), passages.end(),
                   [](const TextPassage& a, const TextPassage& b) { return time_before(a.start, b.start); });
  std::vector<TextPassage> merged;
  for (auto& p : passages) {
    // Caption rows at t = 0, 4 and 9 cover 0 to 2, 4 to 6 and 9 to 11. The first two lie 2 seconds
    // apart and become 0 to 6; the third starts 3 seconds later and opens a new passage. A start
    // that is not a number also opens one.
    if (!merged.empty() && p.start - merged.back().end <= 2.0) {
      TextPassage& m = merged.back();
      if (p.end > m.end) m.end = p.end;
      if (join == JoinText::append) {
        if (!contains_text(p.text, m.text)) {
          m.text += ' ';
          m.text += p.text;
        }
      } else if (p.score > m.score) {
        m.text = std::move(p.text);
      }
      // Raised only after the text was chosen above, since that choice compares the new score with
      // the passage's old one.
      if (score_ranks_above(p.score, m.score)) m.score = p.score;
      continue;
    }
    merged.push_back(std::move(p));
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const TextPassage& a, const TextPassage& b) { return score_ranks_above(a.score, b.score); });
  if (merged.size() > 3) merged.resize(3);
  return merged;
}

// The scoring rows' passages grouped per file, in the order the files first
// scored; `scored` holds rows by position ascending, each score above 0.
GroupMap group_rows(const std::vector<TextRow>& rows, std::span<const ScoredRow> scored, RankRules rules) {
  GroupMap out;
  // The keys are views of the rows' own paths. The value is a file's index in both out.groups and
  // passages, which grow together, so the size before the push is the new file's index.
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::vector<TextPassage>> passages;
  for (const auto& [i, score] : scored) {
    const TextRow& row = rows[i];
    auto [it, added] = group_of.try_emplace(row.path, out.groups.size());
    if (added) {
      out.groups.push_back({row.path, PassageGroup{row.name, {}}});
      passages.emplace_back();
    }
    TextPassage p;
    p.start = rules.transcript ? row.start : row.t;
    p.end = rules.transcript ? row.end : row.t + 2.0;
    p.score = score;
    p.text = row.text;
    passages[it->second].push_back(std::move(p));
  }
  for (std::size_t g = 0; g < out.groups.size(); ++g)
    out.groups[g].second.passages = merge_passages(std::move(passages[g]), rules.join);
  return out;
}

GroupMap rank_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows, std::span<const float> semantic,
                   RankRules rules) {
  // Each task writes only its own slots, so no lock is needed. Collecting the rows afterwards in
  // one thread gives the ascending order that group_rows expects.
  std::vector<float> scores(rows.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 1024), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      float s = keyword_score(terms, rows[i].norm);
      // `semantic` may be shorter than the rows, or empty; rows past its end keep their keyword
      // score.
      if (i < semantic.size() && semantic[i] > s) s = semantic[i];  // a NaN never wins
      scores[i] = s;
    }
  });
  std::vector<ScoredRow> scored;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (scores[i] > 0) scored.push_back({static_cast<std::uint32_t>(i), scores[i]});
  return group_rows(rows, scored, rules);
}

RankRules rules_of(TextKind kind) {
  return kind == TextKind::speech ? RankRules{true, JoinText::append} : RankRules{false, JoinText::best};
}

// Matched share of the terms × 0.8, plus 0.2 for the whole phrase; 0 below
// the matches needed.
float score_of_matches(const PreparedTerms& terms, std::size_t matched, std::string_view norm) {
  // The number of terms is the divisor below, so both callers return early when there are none.
  // With three terms, of which two are needed, two matches give 2/3 × 0.8, about 0.53; three
  // matches and the phrase give 1.
  if (matched < terms.needed) return 0.0f;
  const float bonus = !terms.phrase.empty() && contains_words(terms.phrase, norm) ? 0.2f : 0.0f;
  return static_cast<float>(matched) / static_cast<float>(terms.terms.size()) * 0.8f + bonus;
}

// The rows in which the term matches a word by the rule of term_matches: a
// CJK term inside a word; else a word equal to the term, a word of four
// characters or more that the term begins with, or (for a term of four
// characters or more) a word that begins with the term.
std::vector<std::uint32_t> term_rows(const PreparedTerms::Term& term, const WordIndex& index) {
  std::vector<std::size_t> words;
  const std::string_view text = term.text;
  if (term.cjk) {
    for (std::size_t w = 0; w < index.size(); ++w)
      if (contains_text(text, index.word(w))) words.push_back(w);
  } else {
    // The range includes a word equal to the term itself. Shorter terms match by equality alone,
    // and find returns index.size() when the word is unknown.
    if (term.chars >= 4) {
      const auto [first, last] = index.starting_with(text);
      for (std::size_t w = first; w < last; ++w) words.push_back(w);
    } else if (const std::size_t w = index.find(text); w < index.size()) {
      words.push_back(w);
    }
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
      next_code_point(text, i);
      // Looks up the term's own beginnings: "walking" tries "walk", "walki" and "walkin". The full
      // term is left out, having been looked up above.
      if (++chars < 4 || i == text.size()) continue;
      if (const std::size_t w = index.find(text.substr(0, i)); w < index.size()) words.push_back(w);
    }
  }
  // A single word's rows go out as they stand, which relies on the index listing them ascending
  // and once each. With several words, a row can hold more than one of them; without the removal
  // of repeats it would count the term twice.
  if (words.size() == 1) {
    const auto rows = index.rows(words.front());
    return {rows.begin(), rows.end()};
  }
  std::vector<std::uint32_t> rows;
  for (auto w : words) rows.insert(rows.end(), index.rows(w).begin(), index.rows(w).end());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// The two ascending lists joined: the larger score of a row in both, only
// scores above 0.
std::vector<ScoredRow> joined(std::span<const ScoredRow> keyword, std::span<const ScoredRow> semantic) {
  std::vector<ScoredRow> out;
  out.reserve(keyword.size() + semantic.size());
  std::size_t k = 0, s = 0;
  while (k < keyword.size() || s < semantic.size()) {
    ScoredRow next;
    // The size tests come first, so neither list is read past its end. Keyword rows 2 (0.4) and 5
    // (0.8) with meaning rows 2 (0.6) and 3 (0.5) give 2 (0.6), 3 (0.5) and 5 (0.8).
    if (s == semantic.size() || (k < keyword.size() && keyword[k].row < semantic[s].row)) {
      next = keyword[k++];
    } else if (k == keyword.size() || semantic[s].row < keyword[k].row) {
      next = semantic[s++];
    } else {
      next = keyword[k++];
      if (semantic[s].score > next.score) next.score = semantic[s].score;  // a NaN never wins
      ++s;
    }
    if (next.score > 0) out.push_back(next);
  }
  return out;
}

}  // namespace

std::vector<std::string> query_terms(std::string_view q) {
  std::vector<std::string> all;
  for (std::size_t pos = 0; pos < q.size();) {
    std::size_t space = q.find(' ', pos);
    if (space == std::string_view::npos) space = q.size();
    const std::string_view word = q.substr(pos, space - pos);
    pos = space + 1;
    if (word.empty()) continue;
    if (!is_cjk(word)) {
      all.emplace_back(word);
      continue;
    }
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() == 1) {
      all.emplace_back(word);
      continue;
    }
    // With the word's end as a last entry, the pair at k runs from starts[k] to starts[k + 2].
    // Four characters make five entries and three overlapping pairs.
    starts.push_back(word.size());
    for (std::size_t k = 0; k + 2 < starts.size(); ++k)
      all.emplace_back(word.substr(starts[k], starts[k + 2] - starts[k]));
  }
  std::vector<std::string> kept;
  for (const auto& t : all)
    if (!listed(stop_words, t)) kept.push_back(t);
  if (kept.empty()) kept = std::move(all);
  std::vector<std::string> out;
  // Stop words are gone by now, so "red the red car" gives red and car, while "red car red" keeps
  // three terms.
  for (auto& t : kept)
    if (out.empty() || out.back() != t) out.push_back(std::move(t));
  return out;
}

std::vector<std::string> ocr_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms)
    if (!listed(onscreen_intent_words, t)) out.push_back(t);
  return out.empty() ? terms : out;
}

PreparedTerms prepare_terms(const std::vector<std::string>& terms, std::string_view q) {
  PreparedTerms p;
  for (const auto& t : terms) p.terms.push_back({t, is_cjk(t), char_count(t)});
  const std::size_t n = terms.size();
  // One or two terms must all match; from three on it is 60 percent rounded up: 3 terms need 2, 4
  // need 3.
  p.needed = n < 3 ? n : static_cast<std::size_t>(std::ceil(static_cast<float>(n) * 0.6f));
  // The phrase keeps the stop words that the terms have lost, so the bonus asks for the query's
  // full wording.
  if (q.find(' ') != std::string_view::npos) p.phrase = std::string(q);
  return p;
}

float keyword_score(const PreparedTerms& terms, std::string_view norm) {
  if (terms.terms.empty()) return 0.0f;
  std::size_t matched = 0;
  for (const auto& term : terms.terms) matched += term_matches(term, norm);
  return score_of_matches(terms, matched, norm);
}

float keyword_score(const std::vector<std::string>& terms, std::string_view q, std::string_view norm) {
  return keyword_score(prepare_terms(terms, q), norm);
}

std::vector<ScoredRow> keyword_rows(const PreparedTerms& terms, const TextTable& table) {
  std::vector<ScoredRow> out;
  if (terms.terms.empty()) return out;
  // Each distinct term's rows once, counted as often as the term repeats.
  std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> lists;
  for (std::size_t t = 0; t < terms.terms.size(); ++t) {
    const auto& term = terms.terms[t];
    const auto same = [&](const PreparedTerms::Term& other) { return other.text == term.text; };
    // Keeps the count equal to that of keyword_score, which tests a repeated term each time it
    // occurs. For red, car, red the lists are red with 2 and car with 1, so a row holding only red
    // has 2 matches of 3.
    if (std::any_of(terms.terms.begin(), terms.terms.begin() + static_cast<std::ptrdiff_t>(t), same)) continue;
    const auto repeats = std::count_if(terms.terms.begin() + static_cast<std::ptrdiff_t>(t), terms.terms.end(), same);
    lists.emplace_back(term_rows(term, table.words), static_cast<std::uint32_t>(repeats));
  }
  std::vector<std::pair<std::uint32_t, std::size_t>> matched;  // row, matches
  // One list means that all terms are the same text, so its rows match every term and need no test
  // against `needed`.
  if (lists.size() == 1) {
    for (auto row : lists.front().first) matched.emplace_back(row, lists.front().second);
  } else {
    std::size_t total = 0;
    for (const auto& list : lists) total += list.first.size();
    // In a table of 8000 rows, fewer than 1000 entries are sorted; from 1000 on, every row gets a
    // counter. Both branches leave `matched` ascending by row, as joined and group_rows require.
    if (total * 8 < table.rows.size()) {
      // Few rows: their (row, matches) entries sorted and added up.
      std::vector<std::pair<std::uint32_t, std::size_t>> entries;
      entries.reserve(total);
      for (const auto& [rows, repeats] : lists)
        for (auto row : rows) entries.emplace_back(row, repeats);
      std::sort(entries.begin(), entries.end());
      for (std::size_t i = 0; i < entries.size();) {
        std::size_t count = 0, j = i;
        for (; j < entries.size() && entries[j].first == entries[i].first; ++j) count += entries[j].second;
        if (count >= terms.needed) matched.emplace_back(entries[i].first, count);
        i = j;
      }
    } else {
      std::vector<std::uint32_t> counts(table.rows.size(), 0);
      for (const auto& [rows, repeats] : lists)
        for (auto row : rows) counts[row] += repeats;
      for (std::size_t row = 0; row < counts.size(); ++row)
        if (counts[row] >= terms.needed && counts[row] > 0) matched.emplace_back(static_cast<std::uint32_t>(row), counts[row]);
    }
  }
  out.resize(matched.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, matched.size(), 1024), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const auto [row, count] = matched[i];
      out[i] = {row, score_of_matches(terms, count, table.rows[row].norm)};
    }
  });
  std::erase_if(out, [](const ScoredRow& r) { return !(r.score > 0); });
  return out;
}

GroupMap rank_table_rows(TextKind kind, const PreparedTerms& terms, const TextTable& table,
                         std::span<const ScoredRow> semantic) {
  // The temporary lists live until group_rows returns, so the spans over them stay valid.
  return group_rows(table.rows, joined(keyword_rows(terms, table), semantic), rules_of(kind));
}

GroupMap rank_speech_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows,
                          std::span<const float> semantic) {
  return rank_rows(terms, rows, semantic, {true, JoinText::append});
}

GroupMap rank_caption_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows,
                           std::span<const float> semantic) {
  return rank_rows(terms, rows, semantic, {false, JoinText::best});
}

GroupMap rank_ocr_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows) {
  return rank_rows(terms, rows, {}, {false, JoinText::best});
}

}  // namespace tovimar
