#pragma once
// Unicode helpers for the tokenizers and the text embedders: case mapping,
// normalisation forms, grapheme clusters and Unicode regular expressions
// (UTF-8 walking and white space are util/utf8).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tovimar {

// The full Unicode lower-case mapping (one code point may become two; a final
// capital sigma becomes the final small sigma).
std::string unicode_lower(std::string_view s);

enum class NormalForm { nfc, nfd, nfkc, nfkd };
Result<std::string> unicode_normalize(std::string_view s, NormalForm form);

// Splits into extended grapheme clusters (byte ranges).
std::vector<std::pair<std::size_t, std::size_t>> grapheme_ranges(std::string_view s);

// A compiled Unicode regular expression (PCRE2, UTF and Unicode properties).
class UnicodeRegex {
 public:
  static Result<UnicodeRegex> compile(std::string_view pattern);
  static UnicodeRegex literal(std::string_view text);  // matches the text as it is

  // Non-overlapping matches, left to right, as byte ranges.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view s) const;
  std::string replace_all(std::string_view s, std::string_view with) const;

 private:
  struct Code;
  std::shared_ptr<Code> code_;
};

}  // namespace tovimar
