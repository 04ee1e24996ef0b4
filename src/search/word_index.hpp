#pragma once
// The words of one text table: every word of the rows' normalised texts with
// the rows it occurs in, so a search finds the rows of a term without reading
// every row. Built together with the rows (and so kept with the table state
// they were read at); immutable once built.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovimar {

class WordIndex {
 public:
  WordIndex() = default;
  // The words of norms[i] for every i; the norms are space-separated words.
  explicit WordIndex(std::span<const std::string* const> norms);

  std::size_t size() const { return words_.size(); }
  // The words in byte order.
  std::string_view word(std::size_t w) const { return words_[w]; }
  // The rows of a word, ascending, each once.
  std::span<const std::uint32_t> rows(std::size_t w) const {
    return {rows_.data() + starts_[w], rows_.data() + starts_[w + 1]};
  }
  // The position of the word, or size() when no row holds it.
  std::size_t find(std::string_view word) const;
  // The positions [first, last) of the words that begin with `prefix`.
  std::pair<std::size_t, std::size_t> starting_with(std::string_view prefix) const;

 private:
  std::vector<std::string> words_;
  std::vector<std::uint32_t> starts_{0};  // rows of word w: rows_[starts_[w] .. starts_[w + 1])
  std::vector<std::uint32_t> rows_;
};

}  // namespace tovimar
