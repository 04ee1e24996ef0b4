#include "embedder/tokenizer_parts.hpp"

#include <utf8proc.h>

#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "embedder/unicode_text.hpp"

namespace tovimar {

using json = nlohmann::json;

bool is_alphanumeric(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

namespace {

std::string type_of(const json& v) {
  if (v.is_object())
    if (auto it = v.find("type"); it != v.end() && it->is_string()) return it->get<std::string>();
  return {};
}

Result<std::string> string_member(const json& v, std::string_view key, std::string_view what) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string())
    return fail(fmt::format("{}: missing or invalid field `{}`", what, key));
  return it->get<std::string>();
}

bool bool_member(const json& v, std::string_view key, bool fallback) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A pattern given as {"String": text} (matched literally) or {"Regex": expression}.
Result<UnicodeRegex> pattern_of(const json& v, std::string_view what) {
  auto it = v.find("pattern");
  if (it == v.end() || !it->is_object()) return fail(fmt::format("{}: missing field `pattern`", what));
  if (auto s = it->find("String"); s != it->end() && s->is_string()) return UnicodeRegex::literal(s->get<std::string>());
  if (auto r = it->find("Regex"); r != it->end() && r->is_string()) return UnicodeRegex::compile(r->get<std::string>());
  return fail(fmt::format("{}: `pattern` must hold `String` or `Regex`", what));
}

// ---- normalisers -------------------------------------------------------------

std::vector<unsigned char> base64_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::vector<unsigned char> out;
  unsigned bits = 0;
  int count = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// A precompiled character map: a double-array trie from UTF-8 sequences to offsets
// into a blob of NUL-terminated replacement texts.
class CharsMap {
 public:
  static Result<CharsMap> parse(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < 4) return fail("precompiled charsmap is too short");
    std::uint32_t trie_bytes = 0;
    std::memcpy(&trie_bytes, bytes.data(), 4);
    if (trie_bytes % 4 != 0 || trie_bytes > bytes.size() - 4) return fail("precompiled charsmap is malformed");
    CharsMap m;
    m.units_.resize(trie_bytes / 4);
    std::memcpy(m.units_.data(), bytes.data() + 4, trie_bytes);
    m.texts_.assign(reinterpret_cast<const char*>(bytes.data()) + 4 + trie_bytes, bytes.size() - 4 - trie_bytes);
    if (m.units_.empty()) return fail("precompiled charsmap is malformed");
    return m;
  }

  // The replacement of `key` as a whole, via the shortest matching prefix.
  std::optional<std::string_view> transform(std::string_view key) const {
    std::size_t pos = offset(units_[0]);
    for (char ch : key) {
      auto c = static_cast<unsigned char>(ch);
      if (c == 0) break;
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      std::uint32_t unit = units_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units_.size()) return std::nullopt;
      if ((unit >> 8) & 1) {
        std::size_t at = units_[pos] & 0x7FFFFFFFu;
        if (at >= texts_.size()) return std::nullopt;
        std::size_t end = texts_.find('\0', at);
        return std::string_view(texts_).substr(at, (end == std::string::npos ? texts_.size() : end) - at);
      }
    }
    return std::nullopt;
  }

  std::string normalize(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    for (auto [b, e] : grapheme_ranges(s)) {
      std::string_view g = s.substr(b, e - b);
      if (g.size() < 6)
        if (auto r = transform(g)) {
          out.append(*r);
          continue;
        }
      for (std::size_t i = 0; i < g.size();) {
        std::size_t start = i;
        next_code_point(g, i);
        std::string_view ch = g.substr(start, i - start);
        if (auto r = transform(ch)) out.append(*r);
        else out.append(ch);
      }
    }
    return out;
  }

 private:
  static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }

  std::vector<std::uint32_t> units_;
  std::string texts_;
};

std::string strip_spaces(std::string s, bool left, bool right) {
  std::size_t b = 0, e = s.size();
  if (left)
    while (b < e) {
      std::size_t i = b;
      if (!is_unicode_space(next_code_point(s, i))) break;
      b = i;
    }
  if (right)
    while (e > b) {
      std::size_t k = e - 1;
      while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
      std::size_t i = k;
      if (!is_unicode_space(next_code_point(s, i))) break;
      e = k;
    }
  return s.substr(b, e - b);
}

}  // namespace

Result<NormalizeStep> build_normalizer(const json& v) {
  std::string type = type_of(v);
  if (type == "Sequence") {
    auto it = v.find("normalizers");
    if (it == v.end() || !it->is_array()) return fail("Sequence normalizer: missing field `normalizers`");
    std::vector<NormalizeStep> steps;
    for (const auto& n : *it) steps.push_back(TRY(build_normalizer(n)));
    return NormalizeStep([steps](std::string s) -> Result<std::string> {
      for (const auto& step : steps) s = TRY(step(std::move(s)));
      return s;
    });
  }
  auto form = [](NormalForm f) {
    return NormalizeStep([f](std::string s) { return unicode_normalize(s, f); });
  };
  if (type == "NFC") return form(NormalForm::nfc);
  if (type == "NFD") return form(NormalForm::nfd);
  if (type == "NFKC") return form(NormalForm::nfkc);
  if (type == "NFKD") return form(NormalForm::nfkd);
  if (type == "Lowercase") return NormalizeStep([](std::string s) -> Result<std::string> { return unicode_lower(s); });
  if (type == "Replace") {
    auto pattern = TRY(pattern_of(v, "Replace normalizer"));
    auto content = TRY(string_member(v, "content", "Replace normalizer"));
    return NormalizeStep(
        [pattern, content](std::string s) -> Result<std::string> { return pattern.replace_all(s, content); });
  }
  if (type == "Strip") {
    bool left = bool_member(v, "strip_left", true), right = bool_member(v, "strip_right", true);
    return NormalizeStep([left, right](std::string s) -> Result<std::string> { return strip_spaces(std::move(s), left, right); });
  }
  if (type == "Prepend") {
    auto prefix = TRY(string_member(v, "prepend", "Prepend normalizer"));
    return NormalizeStep([prefix](std::string s) -> Result<std::string> { return s.empty() ? s : prefix + s; });
  }
  if (type == "StripAccents") {
    return NormalizeStep([](std::string s) -> Result<std::string> {
      std::string out;
      for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) != UTF8PROC_CATEGORY_MN) append_utf8(out, c);
      }
      return out;
    });
  }
  if (type == "Precompiled") {
    auto it = v.find("precompiled_charsmap");
    if (it == v.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
      // An empty map changes nothing.
      return NormalizeStep([](std::string s) -> Result<std::string> { return s; });
    if (!it->is_string()) return fail("Precompiled normalizer: `precompiled_charsmap` must be a string");
    auto map = TRY(CharsMap::parse(base64_decode(it->get<std::string>())));
    auto shared = std::make_shared<const CharsMap>(std::move(map));
    return NormalizeStep([shared](std::string s) -> Result<std::string> { return shared->normalize(s); });
  }
  return fail(fmt::format("unknown normalizer type `{}`", type));
}

// ---- pre-tokenisers ------------------------------------------------------------

namespace {

enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

Result<Behavior> behavior_of(const json& v) {
  std::string b = v.is_object() && v.contains("behavior") && v["behavior"].is_string() ? v["behavior"].get<std::string>() : "";
  if (b == "Removed") return Behavior::removed;
  if (b == "Isolated") return Behavior::isolated;
  if (b == "MergedWithPrevious") return Behavior::merged_with_previous;
  if (b == "MergedWithNext") return Behavior::merged_with_next;
  if (b == "Contiguous") return Behavior::contiguous;
  return fail(fmt::format("unknown split behavior `{}`", b));
}

struct Span {
  std::size_t b, e;
  bool match;
};

// Spans covering the whole text, from the matches of a pattern.
std::vector<Span> spans_of(std::size_t size, const std::vector<std::pair<std::size_t, std::size_t>>& matches, bool invert) {
  std::vector<Span> out;
  if (size == 0) return {{0, 0, invert}};
  std::size_t prev = 0;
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
        if (s.match && !previous && !acc.empty()) acc.back().e = s.e;
        else acc.push_back({s.b, s.e, false});
        previous = s.match;
      }
      return acc;
    case Behavior::merged_with_next:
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

void split_pieces(std::vector<Piece>& pieces, const Matcher& matcher, bool invert, Behavior behavior) {
  std::vector<Piece> out;
  for (auto& p : pieces) {
    for (const auto& s : with_behavior(spans_of(p.text.size(), matcher(p.text), invert), behavior)) {
      if (s.match || s.e == s.b) continue;
      out.push_back({p.text.substr(s.b, s.e - s.b), p.at_start && s.b == 0});
    }
  }
  pieces = std::move(out);
}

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

const std::string& byte_level_alphabet(unsigned char b) {
  static const auto table = [] {
    std::vector<std::string> t(256);
    int n = 0;
    for (int i = 0; i < 256; ++i) {
      bool printable = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || (i >= 174 && i <= 255);
      std::string s;
      append_utf8(s, printable ? static_cast<char32_t>(i) : static_cast<char32_t>(256 + n++));
      t[static_cast<std::size_t>(i)] = s;
    }
    return t;
  }();
  return table[b];
}

constexpr std::string_view byte_level_pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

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
    auto matcher = char_matcher(is_unicode_space);
    return PreTokenizeStep([matcher](std::vector<Piece>& pieces) { split_pieces(pieces, matcher, false, Behavior::removed); });
  }
  if (type == "Whitespace") {
    auto matcher = regex_matcher(TRY(UnicodeRegex::compile(R"(\w+|[^\w\s]+)")));
    return PreTokenizeStep([matcher](std::vector<Piece>& pieces) { split_pieces(pieces, matcher, true, Behavior::removed); });
  }
  if (type == "Punctuation") {
    auto behavior = v.contains("behavior") ? TRY(behavior_of(v)) : Behavior::isolated;
    auto matcher = char_matcher([](char32_t c) {
      auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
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
      if (prefix)
        for (auto& p : pieces)
          if (!p.text.starts_with(' ')) p.text.insert(0, " ");
      if (use_regex) split_pieces(pieces, matcher, false, Behavior::isolated);
      for (auto& p : pieces) {
        std::string mapped;
        mapped.reserve(p.text.size() * 2);
        for (char c : p.text) mapped += byte_level_alphabet(static_cast<unsigned char>(c));
        p.text = std::move(mapped);
      }
    });
  }
  if (type == "Metaspace") {
    std::string replacement = v.contains("replacement") && v["replacement"].is_string() ? v["replacement"].get<std::string>() : "\u2581";
    std::string scheme = "always";
    if (auto it = v.find("prepend_scheme"); it != v.end() && it->is_string()) scheme = it->get<std::string>();
    else if (!bool_member(v, "add_prefix_space", true)) scheme = "never";
    if (scheme != "always" && scheme != "first" && scheme != "never")
      return fail(fmt::format("Metaspace pre-tokenizer: unknown prepend_scheme `{}`", scheme));
    bool split = bool_member(v, "split", true);
    std::size_t k = 0;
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
        if (prepend && !replaced.starts_with(replacement)) replaced.insert(0, replacement);
        p.text = std::move(replaced);
      }
      if (split) split_pieces(pieces, matcher, false, Behavior::merged_with_next);
    });
  }
  return fail(fmt::format("unknown pre-tokenizer type `{}`", type));
}

// ---- models --------------------------------------------------------------------

namespace {

// The <0xNN> tokens of every byte of `s`, when the vocabulary holds them all.
std::optional<std::vector<std::uint32_t>> byte_tokens(const TokenModel& model, std::string_view s) {
  std::vector<std::uint32_t> ids;
  for (char c : s) {
    auto id = model.token_to_id(fmt::format("<0x{:02X}>", static_cast<unsigned char>(c)));
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

class BpeModel final : public TokenModel {
 public:
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;  // pair -> (rank, merged id)
  std::optional<std::uint32_t> unk_id;
  std::string prefix, suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab.find(std::string(token));
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }

  Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return {};
    if (ignore_merges)
      if (auto id = token_to_id(word)) {
        out.push_back(*id);
        return {};
      }
    std::vector<std::uint32_t> symbols;
    std::optional<std::uint32_t> pending_unk;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t start = i;
      next_code_point(word, i);
      std::string s(word.substr(start, i - start));
      if (start > 0) s = prefix + s;
      if (i == word.size()) s += suffix;
      if (auto id = token_to_id(s)) {
        if (pending_unk) symbols.push_back(*std::exchange(pending_unk, std::nullopt));
        symbols.push_back(*id);
        continue;
      }
      if (auto bytes = byte_fallback ? byte_tokens(*this, s) : std::nullopt) {
        if (pending_unk) symbols.push_back(*std::exchange(pending_unk, std::nullopt));
        symbols.insert(symbols.end(), bytes->begin(), bytes->end());
        continue;
      }
      if (unk_id) {
        if (pending_unk && !fuse_unk) symbols.push_back(*pending_unk);
        pending_unk = unk_id;
      }
    }
    if (pending_unk) symbols.push_back(*pending_unk);

    // Merge the best-ranked adjacent pair (leftmost on ties) until none is left.
    while (symbols.size() > 1) {
      std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max(), merged = 0;
      std::size_t at = 0;
      for (std::size_t k = 0; k + 1 < symbols.size(); ++k) {
        auto it = merges.find(key(symbols[k], symbols[k + 1]));
        if (it != merges.end() && it->second.first < best_rank) {
          best_rank = it->second.first;
          merged = it->second.second;
          at = k;
        }
      }
      if (best_rank == std::numeric_limits<std::uint32_t>::max()) break;
      symbols[at] = merged;
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    out.insert(out.end(), symbols.begin(), symbols.end());
    return {};
  }
};

class UnigramModel final : public TokenModel {
 public:
  std::vector<std::pair<std::string, double>> pieces;
  std::unordered_map<std::string, std::uint32_t> ids;
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
  double min_score = 0;
  std::size_t max_piece_bytes = 0;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids.find(std::string(token));
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }

  Status tokenize(std::string_view s, std::vector<std::uint32_t>& out) const override {
    if (s.empty()) return {};
    struct Node {
      double score = 0;
      std::optional<std::size_t> from;
      std::uint32_t id = 0;
    };
    constexpr double unk_penalty = 10.0;
    const double unk_score = min_score - unk_penalty;
    std::vector<Node> best(s.size() + 1);
    std::string key;
    for (std::size_t start = 0; start < s.size();) {
      std::size_t next = start;
      next_code_point(s, next);
      const std::size_t char_len = next - start;
      const double base = best[start].score;
      bool single = false;
      for (std::size_t end = next; end <= s.size() && end - start <= max_piece_bytes;) {
        key.assign(s.substr(start, end - start));
        if (auto it = ids.find(key); it != ids.end()) {
          double cand = base + pieces[it->second].second;
          Node& n = best[end];
          if (!n.from || cand > n.score) n = {cand, start, it->second};
          if (end - start == char_len) single = true;
        }
        if (end == s.size()) break;
        next_code_point(s, end);
      }
      if (!single) {
        if (!unk_id) return fail("Encountered an unknown token but `unk_id` is missing");
        double cand = base + unk_score;
        Node& n = best[next];
        if (!n.from || cand > n.score) n = {cand, start, *unk_id};
      }
      start = next;
    }
    // Walk back; neighbouring unknown pieces are fused into one.
    std::vector<std::string_view> tokens;
    std::size_t end = s.size(), unk_end = 0;
    bool in_unk = false;
    while (end > 0) {
      const Node& n = best[end];
      std::size_t start = *n.from;
      if (unk_id && n.id == *unk_id) {
        if (!in_unk) unk_end = end;
        in_unk = true;
      } else {
        if (in_unk) tokens.push_back(s.substr(end, unk_end - end));
        in_unk = false;
        tokens.push_back(s.substr(start, end - start));
      }
      end = start;
    }
    if (in_unk) tokens.push_back(s.substr(0, unk_end));
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
      if (auto id = token_to_id(*it)) {
        out.push_back(*id);
        continue;
      }
      if (auto bytes = byte_fallback ? byte_tokens(*this, *it) : std::nullopt) {
        out.insert(out.end(), bytes->begin(), bytes->end());
        continue;
      }
      out.push_back(*unk_id);
    }
    return {};
  }
};

Result<std::unique_ptr<TokenModel>> build_bpe(const json& v) {
  auto m = std::make_unique<BpeModel>();
  auto vocab = v.find("vocab");
  if (vocab == v.end() || !vocab->is_object()) return fail("BPE model: missing field `vocab`");
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    if (!it.value().is_number_unsigned()) return fail(fmt::format("BPE model: invalid id of `{}`", it.key()));
    m->vocab[it.key()] = it.value().get<std::uint32_t>();
  }
  auto opt_string = [&](const char* key) -> std::string {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m->prefix = opt_string("continuing_subword_prefix");
  m->suffix = opt_string("end_of_word_suffix");
  if (std::string unk = opt_string("unk_token"); !unk.empty()) {
    auto id = m->token_to_id(unk);
    if (!id) return fail(fmt::format("BPE model: unk_token `{}` is not in the vocabulary", unk));
    m->unk_id = id;
  }
  m->fuse_unk = bool_member(v, "fuse_unk", false);
  m->byte_fallback = bool_member(v, "byte_fallback", false);
  m->ignore_merges = bool_member(v, "ignore_merges", false);
  auto merges = v.find("merges");
  if (merges != v.end() && !merges->is_null()) {
    if (!merges->is_array()) return fail("BPE model: `merges` must be a sequence");
    std::uint32_t rank = 0;
    for (const auto& entry : *merges) {
      std::string a, b;
      if (entry.is_string()) {
        auto text = entry.get<std::string>();
        auto space = text.find(' ');
        if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
          return fail(fmt::format("BPE model: merge `{}` is not two tokens", text));
        a = text.substr(0, space);
        b = text.substr(space + 1);
      } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
        a = entry[0].get<std::string>();
        b = entry[1].get<std::string>();
      } else {
        return fail("BPE model: a merge must be \"a b\" or [a, b]");
      }
      auto ia = m->token_to_id(a), ib = m->token_to_id(b);
      if (!ia || !ib) return fail(fmt::format("Merge token `{}` out of vocabulary", !ia ? a : b));
      std::string joined = a + b.substr(std::min(m->prefix.size(), b.size()));
      auto ij = m->token_to_id(joined);
      if (!ij) return fail(fmt::format("Merge token `{}` out of vocabulary", joined));
      m->merges.try_emplace(BpeModel::key(*ia, *ib), rank++, *ij);
    }
  }
  return std::unique_ptr<TokenModel>(std::move(m));
}

Result<std::unique_ptr<TokenModel>> build_unigram(const json& v) {
  auto m = std::make_unique<UnigramModel>();
  auto vocab = v.find("vocab");
  if (vocab == v.end() || !vocab->is_array()) return fail("Unigram model: missing field `vocab`");
  m->min_score = std::numeric_limits<double>::infinity();
  for (const auto& e : *vocab) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
      return fail("Unigram model: a vocabulary entry must be [piece, score]");
    auto piece = e[0].get<std::string>();
    double score = e[1].get<double>();
    m->ids.try_emplace(piece, static_cast<std::uint32_t>(m->pieces.size()));
    m->max_piece_bytes = std::max(m->max_piece_bytes, piece.size());
    m->min_score = std::min(m->min_score, score);
    m->pieces.emplace_back(std::move(piece), score);
  }
  if (m->pieces.empty()) return fail("Unigram model: the vocabulary is empty");
  if (auto it = v.find("unk_id"); it != v.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<std::size_t>() >= m->pieces.size())
      return fail("Unigram model: `unk_id` is outside the vocabulary");
    m->unk_id = it->get<std::uint32_t>();
  }
  m->byte_fallback = bool_member(v, "byte_fallback", false);
  return std::unique_ptr<TokenModel>(std::move(m));
}

}  // namespace

Result<std::unique_ptr<TokenModel>> build_token_model(const json& v) {
  std::string type = type_of(v);
  if (type.empty() && v.is_object()) {  // older documents leave the type out
    if (v.contains("merges")) type = "BPE";
    else if (v.contains("vocab") && v["vocab"].is_array()) type = "Unigram";
  }
  if (type == "BPE") return build_bpe(v);
  if (type == "Unigram") return build_unigram(v);
  return fail(fmt::format("unsupported tokenizer model type `{}`", type));
}

// ---- post-processors -------------------------------------------------------------

Result<PostProcessor> build_post_processor(const json& v) {
  std::string type = type_of(v);
  if (type == "Sequence") {
    auto it = v.find("processors");
    if (it == v.end() || !it->is_array()) return fail("Sequence post-processor: missing field `processors`");
    std::vector<PostProcessor> steps;
    std::size_t added = 0;
    for (const auto& p : *it) {
      steps.push_back(TRY(build_post_processor(p)));
      added += steps.back().added_count;
    }
    return PostProcessor{added, [steps](std::vector<std::uint32_t> ids) {
                           for (const auto& s : steps) ids = s.apply(std::move(ids));
                           return ids;
                         }};
  }
  if (type == "ByteLevel") return PostProcessor{0, [](std::vector<std::uint32_t> ids) { return ids; }};
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto id_of = [&](const char* key) -> Result<std::uint32_t> {
      auto it = v.find(key);
      if (it == v.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_unsigned())
        return fail(fmt::format("{}: missing or invalid field `{}`", type, key));
      return (*it)[1].get<std::uint32_t>();
    };
    std::uint32_t cls = TRY(id_of("cls")), sep = TRY(id_of("sep"));
    return PostProcessor{2, [cls, sep](std::vector<std::uint32_t> ids) {
                           ids.insert(ids.begin(), cls);
                           ids.push_back(sep);
                           return ids;
                         }};
  }
  if (type == "TemplateProcessing") {
    auto single = v.find("single");
    if (single == v.end() || !single->is_array()) return fail("TemplateProcessing: missing field `single`");
    std::map<std::string, std::vector<std::uint32_t>> specials;
    if (auto it = v.find("special_tokens"); it != v.end() && it->is_object())
      for (auto s = it->begin(); s != it->end(); ++s) {
        auto ids = s.value().find("ids");
        if (ids == s.value().end() || !ids->is_array())
          return fail(fmt::format("TemplateProcessing: special token `{}` has no ids", s.key()));
        specials[s.key()] = ids->get<std::vector<std::uint32_t>>();
      }
    // A template entry is the sequence (nothing) or a run of special ids.
    std::vector<std::optional<std::vector<std::uint32_t>>> parts;
    std::size_t added = 0;
    for (const auto& piece : *single) {
      if (piece.contains("Sequence")) {
        parts.push_back(std::nullopt);
      } else if (piece.contains("SpecialToken")) {
        auto name = piece["SpecialToken"].value("id", std::string());
        auto it = specials.find(name);
        if (it == specials.end()) return fail(fmt::format("TemplateProcessing: missing SpecialToken(s) with id(s) `{}`", name));
        parts.push_back(it->second);
        added += it->second.size();
      } else {
        return fail("TemplateProcessing: a template piece must be `Sequence` or `SpecialToken`");
      }
    }
    return PostProcessor{added, [parts](std::vector<std::uint32_t> ids) {
                           std::vector<std::uint32_t> out;
                           out.reserve(ids.size() + 4);
                           for (const auto& p : parts) {
                             if (p) out.insert(out.end(), p->begin(), p->end());
                             else out.insert(out.end(), ids.begin(), ids.end());
                           }
                           return out;
                         }};
  }
  return fail(fmt::format("unknown post-processor type `{}`", type));
}

}  // namespace tovimar
