// The pre-tokenisers of a tokenizer.json pipeline.
#include "embedder/tokenizer/stages.hpp"

#include <utf8proc.h>

#include <unordered_map>

#include <fmt/format.h>

#include "embedder/tokenizer/json_fields.hpp"
#include "embedder/unicode_text.hpp"

namespace tovimar {

using json = nlohmann::json;
using namespace tokenizer_fields;

// Relies on the order of utf8proc's category constants: LU to LO are the letter categories and ND
// to NO the number ones. Combining marks lie between the two ranges and do not count.
bool is_alphanumeric(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

namespace {

// What becomes of a delimiter. For "a-b" with "-" matched: removed gives a, b; isolated gives a,
// -, b; merged_with_previous gives a-, b; merged_with_next gives a, -b. Contiguous joins
// neighbouring spans of the same kind, so "a--b" gives a, --, b.
enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// A missing or non-string `behavior` becomes the empty name and fails like an unknown one.
Result<Behavior> behavior_of(const json& v) {
  std::string b = v.is_object() && v.contains("behavior") && v["behavior"].is_string() ? v["behavior"].get<std::string>() : "";
  if (b == "Removed") return Behavior::removed;
  if (b == "Isolated") return Behavior::isolated;
  if (b == "MergedWithPrevious") return Behavior::merged_with_previous;
  if (b == "MergedWithNext") return Behavior::merged_with_next;
  if (b == "Contiguous") return Behavior::contiguous;
  return fail(fmt::format("unknown split behavior `{}`", b));
}

// A half-open byte range [b, e) of one piece's text. `match` means "delimiter" once `invert` has
// been applied, not necessarily that the pattern matched there.
struct Span {
  std::size_t b, e;
  bool match;
};

// Spans covering the whole text, from the matches of a pattern.
std::vector<Span> spans_of(std::size_t size, const std::vector<std::pair<std::size_t, std::size_t>>& matches, bool invert) {
  std::vector<Span> out;
  if (size == 0) return {{0, 0, invert}};
  std::size_t prev = 0;
  // Needs matches in ascending order without overlap. "a b" with the match (1, 2) gives 0-1 plain,
  // 1-2 delimiter, 2-3 plain; with `invert` the flags swap, so the gaps become the delimiters.
  for (auto [b, e] : matches) {
    if (prev != b) out.push_back({prev, b, invert});
    out.push_back({b, e, !invert});
    prev = e;
  }
  if (prev != size) out.push_back({prev, size, invert});
  return out;
}

// The pieces that remain after splitting with a behavior (`match` marks a delimiter to drop).
std::vector<Span> with_behavior(std::vector<Span> spans, Behavior behavior) {
  std::vector<Span> acc;
  bool previous = false;
  switch (behavior) {
    case Behavior::removed: return spans;
    case Behavior::isolated:
      // Clearing the flag is what keeps the delimiters, as split_pieces drops the spans still
      // marked.
      for (auto& s : spans) s.match = false;
      return spans;
    case Behavior::contiguous:
      for (const auto& s : spans) {
        if (s.match == previous && !acc.empty()) acc.back().e = s.e;
        else acc.push_back({s.b, s.e, false});
        previous = s.match;
      }
      return acc;
    case Behavior::merged_with_previous:
      for (const auto& s : spans) {
        // A delimiter joins the span before it unless that was a delimiter too: "a--b" gives a-,
        // -, b.
        if (s.match && !previous && !acc.empty()) acc.back().e = s.e;
        else acc.push_back({s.b, s.e, false});
        previous = s.match;
      }
      return acc;
    case Behavior::merged_with_next:
      // The mirror image of the case above: walking backwards makes the following span the last
      // one collected, so "a--b" gives a, -, -b. The pieces come out in reverse and have to be
      // turned round at the end.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !previous && !acc.empty()) acc.back().b = it->b;
        else acc.push_back({it->b, it->e, false});
        previous = it->match;
      }
      std::reverse(acc.begin(), acc.end());
      return acc;
  }
  return spans;
}

using Matcher = std::function<std::vector<std::pair<std::size_t, std::size_t>>(std::string_view)>;

// Replaces the pieces by their parts, in text order. Offsets refer to one piece's own text, as the
// matcher runs on each piece separately.
void split_pieces(std::vector<Piece>& pieces, const Matcher& matcher, bool invert, Behavior behavior) {
  std::vector<Piece> out;
  for (auto& p : pieces) {
    for (const auto& s : with_behavior(spans_of(p.text.size(), matcher(p.text), invert), behavior)) {
      // Drops delimiters and empty spans, so a piece made up of removed delimiters disappears
      // altogether.
      if (s.match || s.e == s.b) continue;
      // The start flag passes only to a part beginning at byte 0 of a piece that had it. Once the
      // space of " a" is removed, "a" begins at byte 1 and no longer counts as the start.
      out.push_back({p.text.substr(s.b, s.e - s.b), p.at_start && s.b == 0});
    }
  }
  pieces = std::move(out);
}

// Reports one match per character, not per run: three spaces give three adjacent matches.
// next_code_point moves `i` on, so (b, i) spans the whole character.
Matcher char_matcher(std::function<bool(char32_t)> pred) {
  return [pred](std::string_view s) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t b = i;
      if (pred(next_code_point(s, i))) out.emplace_back(b, i);
    }
    return out;
  };
}

Matcher regex_matcher(UnicodeRegex re) {
  return [re](std::string_view s) { return re.find_all(s); };
}

// Gives each byte a visible character of its own, so that arbitrary bytes can be handled as text.
// The table is built on first use and lives until the program ends, so the returned reference
// stays valid.
const std::string& byte_level_alphabet(unsigned char b) {
  static const auto table = [] {
    std::vector<std::string> t(256);
    int n = 0;
    for (int i = 0; i < 256; ++i) {
      bool printable = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || (i >= 174 && i <= 255);
      std::string s;
      // Printable bytes keep their own code point; the others are numbered from 256 in byte order,
      // with `n` advancing for those alone. The space, byte 32, comes after 32 others and becomes
      // 288, U+0120.
      append_utf8(s, printable ? static_cast<char32_t>(i) : static_cast<char32_t>(256 + n++));
      t[static_cast<std::size_t>(i)] = s;
    }
    return t;
  }();
  return table[b];
}

// The order of alternatives matters: contractions come before words, and a word takes one leading
// space with it. `\s+(?!\S)` gives back the last space of a run before a word, so "a  b" splits
// into "a", " " and " b".
constexpr std::string_view byte_level_pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

// Patterns are compiled and settings checked here, because a finished step edits the pieces in
// place and has no way to report an error.
Result<PreTokenizeStep> build_pre_tokenizer(const json& v) {
  std::string type = type_of(v);
  if (type == "Sequence") {
    auto it = v.find("pretokenizers");
    if (it == v.end() || !it->is_array()) return fail("Sequence pre-tokenizer: missing field `pretokenizers`");
    std::vector<PreTokenizeStep> steps;
    for (const auto& p : *it) steps.push_back(TRY(build_pre_tokenizer(p)));
    return PreTokenizeStep([steps](std::vector<Piece>& pieces) {
      for (const auto& step : steps) step(pieces);
    });
  }
  if (type == "Split") {
    auto re = TRY(pattern_of(v, "Split pre-tokenizer"));
    auto behavior = TRY(behavior_of(v));
    bool invert = bool_member(v, "invert", false);
    auto matcher = regex_matcher(re);
    return PreTokenizeStep([matcher, invert, behavior](std::vector<Piece>& pieces) {
      split_pieces(pieces, matcher, invert, behavior);
    });
  }
  if (type == "WhitespaceSplit") {
    auto matcher = char_matcher(is_unicode_whitespace);
    return PreTokenizeStep([matcher](std::vector<Piece>& pieces) { split_pieces(pieces, matcher, false, Behavior::removed); });
  }
  if (type == "Whitespace") {
    auto matcher = regex_matcher(TRY(UnicodeRegex::compile(R"(\w+|[^\w\s]+)")));
    // The pattern describes what to keep, so `invert` is true: the gaps between matches, which are
    // whitespace, become the delimiters to remove.
    return PreTokenizeStep([matcher](std::vector<Piece>& pieces) { split_pieces(pieces, matcher, true, Behavior::removed); });
  }
  if (type == "Punctuation") {
    // An absent `behavior` means isolated, but one that is present and unknown is still an error.
    auto behavior = v.contains("behavior") ? TRY(behavior_of(v)) : Behavior::isolated;
    auto matcher = char_matcher([](char32_t c) {
      auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
      // Unicode files ASCII signs such as `$` and `+` under symbols, so the category test alone
      // would miss them. The bound of 128 keeps the argument within what std::ispunct accepts.
      bool ascii_punct = c < 128 && std::ispunct(static_cast<int>(c));
      return ascii_punct || (cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO);
    });
    return PreTokenizeStep([matcher, behavior](std::vector<Piece>& pieces) { split_pieces(pieces, matcher, false, behavior); });
  }
  if (type == "ByteLevel") {
    bool prefix = bool_member(v, "add_prefix_space", true);
    bool use_regex = bool_member(v, "use_regex", true);
    auto matcher = regex_matcher(TRY(UnicodeRegex::compile(byte_level_pattern)));
    return PreTokenizeStep([prefix, use_regex, matcher](std::vector<Piece>& pieces) {
      // Comes before the split, so that the pattern can take the added space together with the
      // first word. Every piece gets one, not just the first.
      if (prefix)
        for (auto& p : pieces)
          if (!p.text.starts_with(' ')) p.text.insert(0, " ");
      if (use_regex) split_pieces(pieces, matcher, false, Behavior::isolated);
      // Has to come last: the pattern looks for real spaces and letters, which this mapping
      // replaces. A character of several bytes turns into several mapped characters.
      for (auto& p : pieces) {
        std::string mapped;
        // Mapped code points stay below 0x800, so a byte becomes at most two bytes of UTF-8.
        mapped.reserve(p.text.size() * 2);
        for (char c : p.text) mapped += byte_level_alphabet(static_cast<unsigned char>(c));
        p.text = std::move(mapped);
      }
    });
  }
  if (type == "Metaspace") {
    std::string replacement = v.contains("replacement") && v["replacement"].is_string() ? v["replacement"].get<std::string>() : "\u2581";
    std::string scheme = "always";
    // `prepend_scheme` wins; `add_prefix_space` is consulted only when the scheme is absent or not
    // a string.
    if (auto it = v.find("prepend_scheme"); it != v.end() && it->is_string()) scheme = it->get<std::string>();
    else if (!bool_member(v, "add_prefix_space", true)) scheme = "never";
    if (scheme != "always" && scheme != "first" && scheme != "never")
      return fail(fmt::format("Metaspace pre-tokenizer: unknown prepend_scheme `{}`", scheme));
    bool split = bool_member(v, "split", true);
    std::size_t k = 0;
    // The split looks for the first character of the replacement only, even if the replacement is
    // longer.
    char32_t rep_char = next_code_point(replacement, k);
    auto matcher = char_matcher([rep_char](char32_t c) { return c == rep_char; });
    return PreTokenizeStep([replacement, scheme, split, matcher](std::vector<Piece>& pieces) {
      for (auto& p : pieces) {
        std::string replaced;
        for (char c : p.text) {
          if (c == ' ') replaced += replacement;
          else replaced += c;
        }
        bool prepend = scheme == "always" || (scheme == "first" && p.at_start);
        // Text that already starts with the mark gets no second one: under "always", both "a" and
        // " a" become "▁a". Under "first" this applies solely to the piece where the input began.
        if (prepend && !replaced.starts_with(replacement)) replaced.insert(0, replacement);
        p.text = std::move(replaced);
      }
      // Keeps the mark at the head of the word it precedes: "▁a▁b" splits into "▁a" and "▁b".
      if (split) split_pieces(pieces, matcher, false, Behavior::merged_with_next);
    });
  }
  return fail(fmt::format("unknown pre-tokenizer type `{}`", type));
}

}  // namespace tovimar
