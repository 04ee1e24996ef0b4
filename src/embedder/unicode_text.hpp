#pragma once
// Unicode helpers for the tokenizers and the text embedders: UTF-8 walking,
// white space, case mapping, normalisation forms and Unicode regular expressions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/text.hpp"

namespace tovimar {

// Decodes the code point starting at s[i] and advances i past it (U+FFFD for a bad byte).
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property (the ideographic space among them).
bool is_unicode_space(char32_t c);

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
