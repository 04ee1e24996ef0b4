#include "search/text_scoring.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <tbb/parallel_for.h>

#include "embedder/unicode_text.hpp"
#include "search/vector_search.hpp"
#include "search/text_normalize.hpp"

namespace tovimar {

namespace {

constexpr std::array<std::string_view, 47> stop_words = {
    "a",    "an",   "the",  "and",   "or",    "of",   "to",   "in",   "on",      "at",       "for",    "with",
    "is",   "are",  "was",  "be",    "it",    "this", "that", "i",    "you",     "we",       "he",     "she",
    "they", "my",   "your", "our",   "me",    "so",   "do",   "not",  "but",     "what",     "about",  "from",
    "as",   "by",   "just", "say",   "says",  "said", "someone", "somebody", "people", "talking", "saying"};

constexpr std::array<std::string_view, 21> onscreen_intent_words = {
    "sign", "signs", "signboard", "poster", "posters", "banner", "label", "labels", "board", "billboard", "text",
    "word", "words", "writing", "written", "reads", "reading", "saying", "caption", "title", "screen"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Byte length of the first `chars` characters of a text (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) break;
      ++seen;
    }
  }
  return i;
}

// Ascending time, NaN last.
bool time_before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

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

GroupMap rank_rows(const PreparedTerms& terms, const std::vector<TextRow>& rows, std::span<const float> semantic,
                   RankRules rules) {
  // Scoring every row is the heavy part (the lists can hold a million rows).
  std::vector<float> scores(rows.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 1024), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      float s = keyword_score(terms, rows[i].norm);
      if (i < semantic.size() && semantic[i] > s) s = semantic[i];  // a NaN never wins
      scores[i] = s;
    }
  });

  GroupMap out;
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::vector<TextPassage>> passages;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!(scores[i] > 0)) continue;
    const TextRow& row = rows[i];
    auto [it, added] = group_of.try_emplace(row.path, out.groups.size());
    if (added) {
      out.groups.push_back({row.path, PassageGroup{row.name, {}}});
      passages.emplace_back();
    }
    TextPassage p;
    p.start = rules.transcript ? row.start : row.t;
    p.end = rules.transcript ? row.end : row.t + 2.0;
    p.score = scores[i];
    p.text = row.text;
    passages[it->second].push_back(std::move(p));
  }
  for (std::size_t g = 0; g < out.groups.size(); ++g)
    out.groups[g].second.passages = merge_passages(std::move(passages[g]), rules.join);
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
    starts.push_back(word.size());
    for (std::size_t k = 0; k + 2 < starts.size(); ++k)
      all.emplace_back(word.substr(starts[k], starts[k + 2] - starts[k]));
  }
  std::vector<std::string> kept;
  for (const auto& t : all)
    if (!listed(stop_words, t)) kept.push_back(t);
  if (kept.empty()) kept = std::move(all);
  std::vector<std::string> out;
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
  p.needed = n < 3 ? n : static_cast<std::size_t>(std::ceil(static_cast<float>(n) * 0.6f));
  if (q.find(' ') != std::string_view::npos) p.phrase = std::string(q);
  return p;
}

float keyword_score(const PreparedTerms& terms, std::string_view norm) {
  if (terms.terms.empty()) return 0.0f;
  std::size_t matched = 0;
  for (const auto& term : terms.terms) matched += term_matches(term, norm);
  if (matched < terms.needed) return 0.0f;
  const float bonus = !terms.phrase.empty() && contains_words(terms.phrase, norm) ? 0.2f : 0.0f;
  return static_cast<float>(matched) / static_cast<float>(terms.terms.size()) * 0.8f + bonus;
}

float keyword_score(const std::vector<std::string>& terms, std::string_view q, std::string_view norm) {
  return keyword_score(prepare_terms(terms, q), norm);
}

float dot_product(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

KeyedTextVectors::KeyedTextVectors(std::shared_ptr<const TextVectorMap> vectors) : source_(std::move(vectors)) {
  if (!source_) return;
  by_key_.reserve(source_->size());
  for (const auto& [key, vec] : *source_) {
    std::uint64_t k = 0;
    if (key.size() != 16) continue;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), k, 16);
    if (ec != std::errc() || end != key.data() + key.size()) continue;
    by_key_.emplace(k, std::span<const float>(vec));
  }
}

std::span<const float> KeyedTextVectors::find(std::uint64_t key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? std::span<const float>() : it->second;
}

float text_vector_score(std::span<const float> query, const KeyedTextVectors& vectors, const TextRow& row) {
  auto stored = vectors.find(row.text_key);
  if (stored.empty()) return 0.0f;
  const float s = dot_product(query, stored);
  return std::isnan(s) ? 0.0f : s;
}

namespace {

constexpr std::size_t dot_lanes = 8;

// The dot products of one query with up to eight stored vectors of the query's
// length. Each sum adds its products in index order from -0.0, exactly as
// dot_product does; the eight sums only advance side by side, so the work is
// not one long chain of dependent additions.
void dot_products_side_by_side(std::span<const float> query, const std::array<const float*, dot_lanes>& vectors,
                               std::size_t lanes, float* out) {
  std::array<float, dot_lanes> sums;
  sums.fill(-0.0f);
  const float* q = query.data();
  for (std::size_t i = 0; i < query.size(); ++i) {
    const float qi = q[i];
    for (std::size_t r = 0; r < dot_lanes; ++r) sums[r] += qi * vectors[r][i];
  }
  for (std::size_t r = 0; r < lanes; ++r) out[r] = sums[r];
}

}  // namespace

std::vector<float> semantic_scores(std::span<const float> query, const KeyedTextVectors& vectors,
                                   const std::vector<TextRow>& speech, const std::vector<TextRow>& captions) {
  std::vector<float> out(speech.size() + captions.size());
  auto row_at = [&](std::size_t i) -> const TextRow& {
    return i < speech.size() ? speech[i] : captions[i - speech.size()];
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), 1024), [&](const auto& range) {
    std::array<const float*, dot_lanes> batch{};
    std::array<std::size_t, dot_lanes> slots{};
    std::array<float, dot_lanes> sums{};
    std::size_t lanes = 0;
    auto flush = [&] {
      if (lanes == 0) return;
      for (std::size_t r = lanes; r < dot_lanes; ++r) batch[r] = batch[0];  // padding, results unused
      dot_products_side_by_side(query, batch, lanes, sums.data());
      for (std::size_t r = 0; r < lanes; ++r) out[slots[r]] = std::isnan(sums[r]) ? 0.0f : sums[r];
      lanes = 0;
    };
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      auto stored = vectors.find(row_at(i).text_key);
      if (stored.size() == query.size() && !query.empty()) {
        batch[lanes] = stored.data();
        slots[lanes] = i;
        if (++lanes == dot_lanes) flush();
      } else {
        out[i] = text_vector_score(query, vectors, row_at(i));
      }
    }
    flush();
  });
  return out;
}

std::vector<float> calibrate_scores(std::vector<float> scores) {
  if (scores.empty()) return scores;
  for (float& s : scores)
    if (std::isnan(s)) s = 0.0f;
  std::vector<float> sorted = scores;
  const std::size_t mid = sorted.size() / 2;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
  const float threshold = std::max(sorted[mid] + 0.04f, 0.8f);
  for (float& s : scores)
    s = threshold > s ? 0.0f : 0.45f + 0.4f * std::min((s - threshold) / 0.1f, 1.0f);
  return scores;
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

namespace tovimar {

std::shared_ptr<const KeyedTextVectors> KeyedTextVectorsCache::get(const std::shared_ptr<const TextVectorMap>& vectors) {
  {
    std::lock_guard lock(mutex_);
    if (current_ && current_->source() == vectors) return current_;
  }
  // Built outside the lock: two first callers may both build; the later one stays.
  auto keyed = std::make_shared<const KeyedTextVectors>(vectors);
  std::lock_guard lock(mutex_);
  current_ = keyed;
  return keyed;
}

}  // namespace tovimar
