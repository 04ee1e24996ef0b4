/*
 * Brings text into one canonical form, lower-case word characters with single spaces between the
 * words, so that the text tests can be plain byte searches. normalize_text handles ASCII bytes
 * directly and decodes, lower-cases and folds the rest through ICU. contains_words depends on that
 * form, since it knows a word edge only by a space or an end of the text.
 */
#include "search/text_normalize.hpp"

#include <unicode/uchar.h>

#include "embedder/unicode_text.hpp"

namespace tovimar {

namespace {

// Latin-1 accents folded after lower-casing; every other letter stays as it is.
char32_t fold(char32_t c) {
  switch (c) {
    // One letter in, one letter out: "straße" becomes "strase", not "strasse". Upper-case accents
    // aren't listed because callers lower-case first.
    case U'ß': return U's';
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': return U'a';
    case U'ç': return U'c';
    case U'è': case U'é': case U'ê': case U'ë': return U'e';
    case U'ì': case U'í': case U'î': case U'ï': return U'i';
    case U'ñ': return U'n';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': return U'o';
    case U'ù': case U'ú': case U'û': case U'ü': return U'u';
    default: return c;
  }
}

// Alphabetic, or a number of category Nd, Nl or No.
bool is_search_word_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(u);
  // These number categories cover more than decimal digits, so characters such as ² and ½ count as
  // parts of words rather than as separators.
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace

std::string normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Starting as if a separator had just been written suppresses a leading space, and a run of
  // separators adds one space only. "--a, b!" first gives "a b " and the loop at the end trims it
  // to "a b".
  bool after_separator = true;
  auto take = [&](char32_t c) {
    if (is_search_word_char(c)) {
      append_utf8(out, fold(c));
      after_separator = false;
    } else if (!after_separator) {
      out.push_back(' ');
      after_separator = true;
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // ASCII: the common case, without a table look-up
      ++i;
      if (b >= 'A' && b <= 'Z') {
        out.push_back(static_cast<char>(b - 'A' + 'a'));
        after_separator = false;
      } else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
        out.push_back(static_cast<char>(b));
        after_separator = false;
      } else if (!after_separator) {
        out.push_back(' ');
        after_separator = true;
      }
      continue;
    }
    // Moves i past the whole character, which is why the loop header has no step of its own.
    const char32_t c = next_code_point(text, i);
    if (c == 0x130) {  // capital I with dot above: the one unconditional lower case of two characters
      take(U'i');
      take(0x307);
    } else {
      take(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool is_cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

bool is_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // All CJK ranges lie above ASCII, so such bytes are skipped without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (is_cjk_char(next_code_point(text, i))) return true;
  }
  return false;
}

bool contains_text(std::string_view needle, std::string_view haystack) {
  return haystack.find(needle) != std::string_view::npos;
}

// An empty needle matches only an empty haystack here, whereas contains_text finds it in every
// text.
bool contains_words(std::string_view needle, std::string_view haystack) {
  // " needle " within " haystack ", without building either text.
  if (needle.empty()) return haystack.empty();
  // The search resumes one byte further, not behind the failed hit, because hits can overlap: "a
  // a" in "ba a a" fails at 1, inside a word, and succeeds at 3.
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) {
    const std::size_t after = pos + needle.size();
    if ((pos == 0 || haystack[pos - 1] == ' ') && (after == haystack.size() || haystack[after] == ' ')) return true;
  }
  return false;
}

// A byte search without word edges: "art" is found in "Party". The needle is compared as given, so
// one with capitals or punctuation won't match.
bool contains_normalized(std::string_view needle, std::string_view text) {
  return contains_text(needle, normalize_text(text));
}

}  // namespace tovimar
