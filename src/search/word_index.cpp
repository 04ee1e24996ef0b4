/*
 * Builds and searches a sorted word list with row numbers. The constructor splits the rows into
 * stretches, indexes them in parallel, joins the results on one thread and flattens them into
 * three arrays; find and starting_with then locate words by binary search, giving positions that
 * word() and rows() accept.
 */
#include "search/word_index.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include <tbb/parallel_for.h>

namespace tovimar {

namespace {

constexpr std::size_t rows_per_part = 16384;

// The words of one stretch of rows with their rows, in the order first met.
struct Part {
  // The keys point into the caller's texts, so those must stay alive until the constructor has
  // copied the words into words_.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> rows_of;
};

// Runs of spaces yield no empty words. Rows arrive in ascending order, so comparing with the last
// entry is enough to drop repeats: "a b a" in row 7 lists 7 once under a.
void add_words(Part& part, std::string_view norm, std::uint32_t row) {
  for (std::size_t pos = 0; pos < norm.size();) {
    std::size_t space = norm.find(' ', pos);
    if (space == std::string_view::npos) space = norm.size();
    if (space > pos) {
      auto& rows = part.rows_of[norm.substr(pos, space - pos)];
      if (rows.empty() || rows.back() != row) rows.push_back(row);
    }
    pos = space + 1;
  }
}

}  // namespace

WordIndex::WordIndex(std::span<const std::string* const> norms) {
  // Each stretch of rows is indexed on its own; joined in stretch order, every
  // word's rows stay ascending.
  const std::size_t parts_count = (norms.size() + rows_per_part - 1) / rows_per_part;
  // Sized up front so that each task writes only its own slot and needs no lock; 40000 rows make 3
  // parts.
  std::vector<Part> parts(parts_count);
  tbb::parallel_for(std::size_t{0}, parts_count, [&](std::size_t p) {
    const std::size_t end = std::min(norms.size(), (p + 1) * rows_per_part);
    for (std::size_t r = p * rows_per_part; r < end; ++r) add_words(parts[p], *norms[r], static_cast<std::uint32_t>(r));
  });
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> all;
  for (auto& part : parts)
    for (auto& [word, rows] : part.rows_of) {
      auto& into = all[word];
      if (into.empty())
        into = std::move(rows);
      else
        into.insert(into.end(), rows.begin(), rows.end());
    }
  parts.clear();

  std::vector<std::string_view> sorted;
  sorted.reserve(all.size());
  for (const auto& entry : all) sorted.push_back(entry.first);
  std::sort(sorted.begin(), sorted.end());
  words_.reserve(sorted.size());
  starts_.reserve(sorted.size() + 1);
  std::size_t total = 0;
  for (auto w : sorted) total += all[w].size();
  rows_.reserve(total);
  for (auto w : sorted) {
    const auto& rows = all[w];
    words_.emplace_back(w);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    // Records where this word's rows end, which is where the next word's begin; with the initial 0
    // there is one more start than words.
    starts_.push_back(static_cast<std::uint32_t>(rows_.size()));
  }
}

std::size_t WordIndex::find(std::string_view word) const {
  auto it = std::lower_bound(words_.begin(), words_.end(), word,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return it != words_.end() && *it == word ? static_cast<std::size_t>(it - words_.begin()) : words_.size();
}

std::pair<std::size_t, std::size_t> WordIndex::starting_with(std::string_view prefix) const {
  auto first = std::lower_bound(words_.begin(), words_.end(), prefix,
                                [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  // Byte order puts the words sharing a prefix side by side, right after the lower bound. With
  // car, cart and cat, the prefix "car" gives [0, 2); no match gives an empty range.
  auto last = std::partition_point(first, words_.end(),
                                   [&](const std::string& w) { return std::string_view(w).starts_with(prefix); });
  return {static_cast<std::size_t>(first - words_.begin()), static_cast<std::size_t>(last - words_.begin())};
}

}  // namespace tovimar
