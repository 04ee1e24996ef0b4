// The token models of a tokenizer.json pipeline: BPE and Unigram.
#include "embedder/tokenizer/stages.hpp"

#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "embedder/tokenizer/json_fields.hpp"
#include "embedder/unicode_text.hpp"

namespace tovimar {

using json = nlohmann::json;
using namespace tokenizer_fields;

namespace {

// The <0xNN> tokens of every byte of `s`, when the vocabulary holds them all.
std::optional<std::vector<std::uint32_t>> byte_tokens(const TokenModel& model, std::string_view s) {
  // One absent byte token voids the whole answer, so callers get a complete spelling or none. The
  // character é is the bytes C3 A9 and needs both <0xC3> and <0xA9>.
  std::vector<std::uint32_t> ids;
  for (char c : s) {
    auto id = model.token_to_id(fmt::format("<0x{:02X}>", static_cast<unsigned char>(c)));
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// Byte-pair encoding: a word is split into characters, these become ids, and listed neighbouring
// pairs are then joined by rank. The tables are filled by build_bpe and not changed by tokenize.
class BpeModel final : public TokenModel {
 public:
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;  // pair -> (rank, merged id)
  std::optional<std::uint32_t> unk_id;
  std::string prefix, suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

  // The left id fills the upper 32 bits and the right id the lower ones, so (a, b) and (b, a) are
  // different keys.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab.find(std::string(token));
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }

  Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return {};
    // With ignore_merges a word that is in the vocabulary as a whole is emitted at once; other
    // words still go through the merging below.
    if (ignore_merges)
      if (auto id = token_to_id(word)) {
        out.push_back(*id);
        return {};
      }
    std::vector<std::uint32_t> symbols;
    // An unknown character is held back rather than written at once, so that a run can be fused.
    // Two in a row give one unknown id with fuse_unk and two without it. It must be flushed before
    // a known symbol is added, or the order would change.
    std::optional<std::uint32_t> pending_unk;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t start = i;
      next_code_point(word, i);
      std::string s(word.substr(start, i - start));
      // The prefix goes on characters after the first and the suffix on the last one, before the
      // lookup. With prefix "##" and suffix "_", the word "abc" is looked up as "a", "##b" and
      // "##c_".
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
        // Strictly less, so the leftmost of equally ranked pairs is kept.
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

// Picks the split of a text whose piece scores add up to the highest total, by dynamic programming
// over byte positions.
class UnigramModel final : public TokenModel {
 public:
  // The position in this list is the token id, so entries must not be removed or reordered once
  // ids refers to them.
  std::vector<std::pair<std::string, double>> pieces;
  std::unordered_map<std::string, std::uint32_t> ids;
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
  // Lowest score in the vocabulary, from which the score of an unknown character is derived.
  double min_score = 0;
  // Length of the longest piece; it bounds how far the search looks ahead from a start position.
  std::size_t max_piece_bytes = 0;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids.find(std::string(token));
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }

  Status tokenize(std::string_view s, std::vector<std::uint32_t>& out) const override {
    if (s.empty()) return {};
    // best[i] describes the best way found to cover the first i bytes: its total score, where its
    // last piece starts and that piece's id. An empty `from` means that nothing has reached the
    // position yet.
    struct Node {
      double score = 0;
      std::optional<std::size_t> from;
      std::uint32_t id = 0;
    };
    constexpr double unk_penalty = 10.0;
    // Ten below the worst piece, so one known piece beats an unknown character over the same
    // bytes: with a lowest score of -12 the unknown one counts -22.
    const double unk_score = min_score - unk_penalty;
    std::vector<Node> best(s.size() + 1);
    std::string key;
    for (std::size_t start = 0; start < s.size();) {
      std::size_t next = start;
      next_code_point(s, next);
      const std::size_t char_len = next - start;
      const double base = best[start].score;
      bool single = false;
      // Tries the pieces that begin at start, growing by one character. With a = -2, b = -3 and ab
      // = -4, the end of "ab" first gets -4 from the whole piece; a followed by b gives -5 and
      // does not replace it.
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
      // Without a piece for this one character, an unknown step is added instead. This makes the
      // next character boundary reachable in either case, which the walk back relies on when it
      // reads `from`.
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
    // unk_end remembers the right edge of an unknown run, which is written once a known piece or
    // the start of the text is met. For "qza" with just "a" known, the walk collects "a" and then
    // "qz"; the loop after it reads them in reverse, giving "qz", "a".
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
      // Reached by unknown runs alone, as known pieces are found in ids. Such runs exist only when
      // unk_id is set, so the value is there.
      out.push_back(*unk_id);
    }
    return {};
  }
};

// The order matters: unk_token and the merges are looked up in the vocabulary, and joining a merge
// needs the prefix, so these are filled before they are used.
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
  // An empty unk_token counts as none.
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
        // Exactly one space is accepted, so tokens that contain a space themselves need the array
        // form.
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
      // The joined token drops the prefix of its right half: with "##", the pair "un" and "##able"
      // gives "unable". The bound keeps substr from throwing when b is shorter than the prefix.
      std::string joined = a + b.substr(std::min(m->prefix.size(), b.size()));
      auto ij = m->token_to_id(joined);
      if (!ij) return fail(fmt::format("Merge token `{}` out of vocabulary", joined));
      // The rank is the place in the list, and lower merges first. A repeated pair keeps its first
      // rank, yet still uses up a number.
      m->merges.try_emplace(BpeModel::key(*ia, *ib), rank++, *ij);
    }
  }
  return std::unique_ptr<TokenModel>(std::move(m));
}

Result<std::unique_ptr<TokenModel>> build_unigram(const json& v) {
  auto m = std::make_unique<UnigramModel>();
  auto vocab = v.find("vocab");
  if (vocab == v.end() || !vocab->is_array()) return fail("Unigram model: missing field `vocab`");
  // Starts at infinity so that the first score replaces it; the empty vocabulary that would leave
  // it so is refused below.
  m->min_score = std::numeric_limits<double>::infinity();
  for (const auto& e : *vocab) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
      return fail("Unigram model: a vocabulary entry must be [piece, score]");
    auto piece = e[0].get<std::string>();
    double score = e[1].get<double>();
    // A repeated piece keeps its first id. It is still added to pieces, so that later ids go on
    // matching their place in the document.
    m->ids.try_emplace(piece, static_cast<std::uint32_t>(m->pieces.size()));
    m->max_piece_bytes = std::max(m->max_piece_bytes, piece.size());
    m->min_score = std::min(m->min_score, score);
    m->pieces.emplace_back(std::move(piece), score);
  }
  if (m->pieces.empty()) return fail("Unigram model: the vocabulary is empty");
  if (auto it = v.find("unk_id"); it != v.end() && !it->is_null()) {
    // The id must lie inside the list, since tokens are numbered by position there.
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
    // Guessed from the shape: merges mean BPE, and without them a vocab that is an array means
    // Unigram. Anything else leaves the type empty and ends in the error below.
    if (v.contains("merges")) type = "BPE";
    else if (v.contains("vocab") && v["vocab"].is_array()) type = "Unigram";
  }
  if (type == "BPE") return build_bpe(v);
  if (type == "Unigram") return build_unigram(v);
  return fail(fmt::format("unsupported tokenizer model type `{}`", type));
}

}  // namespace tovimar
