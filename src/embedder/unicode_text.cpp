/*
 * Turns UTF-8 text into lower case, normal forms, grapheme ranges and regular-expression matches,
 * with utf8proc supplying the character data and PCRE2 the matching. The hand-written walks decode
 * with next_code_point, which moves a byte index forward, so the ranges given back are byte
 * offsets into the caller's text. A regular expression is compiled once and then shared by the
 * copies of its object; replacement is built on the match search. Failures of normalisation and
 * compilation come back as a Result, while a search that fails just ends early.
 */
#include "embedder/unicode_text.hpp"
#include "util/text.hpp"

// Has to come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tovimar {

namespace {

bool is_cased_letter(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::vector<char32_t> cps;
  // Decoded in full first, because the sigma rule below looks one code point back and one ahead.
  for (std::size_t i = 0; i < s.size();) cps.push_back(next_code_point(s, i));
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    char32_t c = cps[k];
    if (c == 0x130) {  // capital I with dot above: i followed by a combining dot
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      // Only the direct neighbours count. In "ΟΣ" the sigma follows a letter and ends the text, so
      // it becomes 0x3C2; a sigma standing alone has no letter before it and becomes 0x3C3.
      bool after_letter = k > 0 && is_cased_letter(cps[k - 1]);
      bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1]);
      append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

Result<std::string> unicode_normalize(std::string_view s, NormalForm form) {
  int options = UTF8PROC_STABLE;
  switch (form) {
    case NormalForm::nfc: options |= UTF8PROC_COMPOSE; break;
    case NormalForm::nfd: options |= UTF8PROC_DECOMPOSE; break;
    case NormalForm::nfkc: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormalForm::nfkd: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  // utf8proc_map allocates the result with malloc and leaves it to the caller, so it is copied
  // into the string and then released with free. The input length is passed explicitly, so zero
  // bytes inside the text do not end it.
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &dst, static_cast<utf8proc_option_t>(options));
  if (n < 0) return fail(utf8proc_errmsg(n));
  std::string out(reinterpret_cast<const char*>(dst), static_cast<std::size_t>(n));
  std::free(dst);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> grapheme_ranges(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t c = next_code_point(s, i);
    // The state carries over from pair to pair: flags made of two regional indicators, for
    // instance, cannot be split correctly from two neighbouring code points alone. The first code
    // point has no predecessor and opens the first range.
    if (at > 0 && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                  static_cast<utf8proc_int32_t>(c), &state)) {
      out.emplace_back(start, at);
      start = at;
    }
    prev = c;
  }
  if (start < s.size()) out.emplace_back(start, s.size());
  return out;
}

// Owns the compiled pattern, which is freed when the last UnicodeRegex sharing it goes.
struct UnicodeRegex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Result<UnicodeRegex> UnicodeRegex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return fail(fmt::format("invalid regular expression `{}` at {}: {}", pattern, offset,
                            reinterpret_cast<const char*>(message)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // an interpreter fallback is fine
  UnicodeRegex r;
  r.code_ = std::make_shared<Code>();
  r.code_->code = code;
  return r;
}

UnicodeRegex UnicodeRegex::literal(std::string_view text) {
  std::string escaped;
  for (char ch : text) {
    // In PCRE2 a backslash before ASCII punctuation makes it literal, but before a letter or digit
    // it can form a class or back reference, so those stay bare. "a.1" becomes "a\.1". Bytes of
    // multi-byte characters are copied unchanged.
    if (static_cast<unsigned char>(ch) < 0x80 && !is_ascii_alnum(ch)) escaped += '\\';
    escaped += ch;
  }
  auto r = compile(escaped);
  return std::move(*r);  // an escaped literal always compiles
}

std::vector<std::pair<std::size_t, std::size_t>> UnicodeRegex::find_all(std::string_view s) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  std::size_t at = 0;
  while (at <= s.size()) {
    // The whole text is passed with a start offset, not a shortened view, so lookbehinds and
    // anchors still see what precedes `at`. "a*" on "baac" matches empty at 0, then 1 to 3, then
    // empty at 3 and 4, giving the single range {1, 3}.
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), at, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::size_t b = ov[0], e = ov[1];
    if (e == b) {
      // An empty match yields nothing; step over one character.
      if (b >= s.size()) break;
      std::size_t next = b;
      next_code_point(s, next);
      at = next;
      continue;
    }
    out.emplace_back(b, e);
    at = e;
  }
  pcre2_match_data_free(md);
  return out;
}

std::string UnicodeRegex::replace_all(std::string_view s, std::string_view with) const {
  std::string out;
  std::size_t prev = 0;
  // Relies on the ranges being ascending and disjoint. The replacement is inserted literally, with
  // no expansion of group references; without a match the text comes back unchanged.
  for (auto [b, e] : find_all(s)) {
    out.append(s.substr(prev, b - prev));
    out.append(with);
    prev = e;
  }
  out.append(s.substr(prev));
  return out;
}

}  // namespace tovimar
