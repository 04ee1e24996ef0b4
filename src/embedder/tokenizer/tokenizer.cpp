/*
 * Turns a tokenizer.json description into a tokenizer and text into token ids. Loading builds the
 * stages once into an Impl, which encode and token_to_id then only read. encode takes added tokens
 * out of the raw text, normalises the rest, takes out the added tokens meant for normalised text,
 * and passes what remains through the pre-tokeniser to the model. The ids are then truncated,
 * given their special tokens and padded, in that order, since truncation has to leave room for the
 * special tokens. Sections absent from the description are skipped.
 */
#include "embedder/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "embedder/tokenizer/stages.hpp"
#include "embedder/unicode_text.hpp"
#include "util/atomic_file.hpp"

namespace tovimar {

using json = nlohmann::json;

namespace {

// A token matched literally in the text and given its id directly, without the model. `lstrip` and
// `rstrip` make a match swallow the whitespace beside it, and `normalized` decides whether it is
// sought before or after normalisation.
struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

struct Truncation {
  std::size_t max_length = 0;
  bool keep_end = false;  // direction "Left": the start is cut away
};

struct Padding {
  std::optional<std::size_t> fixed;  // nothing: pad to the text's own length
  // Zero means no rounding.
  std::size_t multiple_of = 0;
  bool left = false;
  std::uint32_t pad_id = 0;
};

// Text and whether it begins where the input began.
struct Segment {
  std::string text;
  // Set for an added token, whose id is then final; empty for plain text that still has to go
  // through the later stages.
  std::optional<std::uint32_t> added_id;
  bool at_start = false;
};

// Bytes of text that hold at least one token's worth of input: longer than any
// vocabulary entry of the models used here.
constexpr std::size_t bytes_per_token = 64;

// `text` cut to a length that cannot change the ids kept (see encode), on a
// character boundary: its start when the truncation keeps the end of the ids,
// else its end. Short text comes back whole.
std::string_view cut_for_tokens(std::string_view text, const std::optional<Truncation>& truncation,
                                std::size_t used_tokens) {
  const bool keep_end = truncation && truncation->keep_end;
  std::size_t kept = SIZE_MAX;
  if (truncation) kept = truncation->max_length;
  // A `used_tokens` of zero sets no limit. It is also passed over when the end is kept, as the ids
  // then come from the tail of the text.
  if (used_tokens > 0 && !keep_end) kept = std::min(kept, used_tokens);
  // SIZE_MAX stands for "no limit". The second test keeps the multiplication below from
  // overflowing.
  if (kept == SIZE_MAX || kept > (SIZE_MAX / bytes_per_token) - 2) return text;
  // One token more than needed, and never under 4096 bytes: a limit of 512 gives 513 * 64 = 32832
  // bytes, while a limit of 10 gives 704 and is raised to 4096.
  const std::size_t bound = std::max<std::size_t>((kept + 1) * bytes_per_token, 4096);
  if (text.size() <= bound) return text;
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (keep_end) {
    // Both cuts move inwards to a character boundary, forwards here and backwards below, so the
    // result never exceeds the bound.
    std::size_t from = text.size() - bound;
    while (from < text.size() && continuation(text[from])) ++from;
    return text.substr(from);
  }
  std::size_t to = bound;
  while (to > 0 && continuation(text[to])) --to;
  return text.substr(0, to);
}

bool is_word_char(char32_t c) { return c == U'_' || is_alphanumeric(c); }

// Splits at added tokens, leftmost match first, the longest at one position.
std::vector<Segment> split_added(const std::vector<const AddedToken*>& tokens, std::string_view text, bool at_start) {
  std::vector<Segment> out;
  // Without tokens the text comes back as one segment even if empty, whereas the path below yields
  // no segment for empty text.
  if (tokens.empty()) {
    out.push_back({std::string(text), std::nullopt, at_start});
    return out;
  }
  // Start of the text not yet handed out; what lies before it already belongs to a segment.
  std::size_t plain_from = 0;
  std::size_t i = 0;
  auto emit_plain = [&](std::size_t end) {
    if (end > plain_from) out.push_back({std::string(text.substr(plain_from, end - plain_from)), std::nullopt,
                                         at_start && plain_from == 0});
  };
  while (i < text.size()) {
    const AddedToken* best = nullptr;
    for (const AddedToken* t : tokens) {
      // An empty content would match everywhere without moving on, so it is skipped. Near the end
      // compare sees a shorter substring, so a token longer than the remaining text cannot match.
      if (t->content.empty() || text.compare(i, t->content.size(), t->content) != 0) continue;
      if (t->single_word) {
        std::size_t before = i;
        bool ok = true;
        if (before > 0) {
          // Backs up to the lead byte of the preceding character so that it can be decoded. A
          // single-word "cat" is thus refused in "_cat" and "cats" but found in "a cat.".
          std::size_t k = before - 1;
          while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
          std::size_t kk = k;
          ok = !is_word_char(next_code_point(text, kk));
        }
        std::size_t after = i + t->content.size();
        if (ok && after < text.size()) ok = !is_word_char(next_code_point(text, after));
        if (!ok) continue;
      }
      // The strict comparison keeps the token listed first when two have the same content.
      if (!best || t->content.size() > best->content.size()) best = t;
    }
    if (!best) {
      // Moves on by a whole character, so that a match is never tried in the middle of one.
      next_code_point(text, i);
      continue;
    }
    std::size_t b = i, e = i + best->content.size();
    // Stops at `plain_from`, so whitespace already taken by the previous token is not claimed
    // twice.
    if (best->lstrip)
      while (b > plain_from && is_unicode_whitespace(static_cast<unsigned char>(text[b - 1]))) --b;
    if (best->rstrip)
      while (e < text.size() && is_unicode_whitespace(static_cast<unsigned char>(text[e]))) ++e;
    emit_plain(b);
    out.push_back({std::string(text.substr(b, e - b)), best->id, false});
    // The search resumes after the token and the whitespace it took, so matches never overlap.
    plain_from = i = e;
  }
  emit_plain(text.size());
  return out;
}

// For required fields: a missing one is an error, with `what` naming the place in the message. The
// member is returned as a copy.
Result<json> member_of(const json& obj, std::string_view key, std::string_view what) {
  if (!obj.is_object()) return fail(fmt::format("{}: expected an object", what));
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("{}: missing field `{}`", what, key));
  return *it;
}

// For optional fields: a missing, null or wrongly typed value yields the fallback and no error.
template <class T>
T value_or(const json& obj, std::string_view key, T fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

}  // namespace

// `raw_added` and `normalized_added` point into `added`, so that vector must not grow or be
// reordered once they are filled.
struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  std::vector<const AddedToken*> raw_added;         // matched in the text as given
  std::vector<const AddedToken*> normalized_added;  // matched after normalisation
  std::optional<NormalizeStep> normalizer;
  std::optional<PreTokenizeStep> pre_tokenizer;
  std::unique_ptr<TokenModel> model;
  std::optional<PostProcessor> post_processor;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  std::unordered_map<std::string, std::uint32_t> added_by_content;
};

// Parse exceptions become failures. Only `model` is required; the other sections may be absent or
// null, which leaves their optional or list empty for encode to pass over.
Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail("tokenizer.json: expected an object");
  auto impl = std::make_shared<Impl>();

  auto model_json = TRY(member_of(doc, "model", "tokenizer.json"));
  impl->model = TRY(build_token_model(model_json));

  if (auto it = doc.find("added_tokens"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail("added_tokens: expected a sequence");
    for (const auto& t : *it) {
      AddedToken a;
      auto content = TRY(member_of(t, "content", "added token"));
      auto id = TRY(member_of(t, "id", "added token"));
      if (!content.is_string() || !id.is_number_unsigned()) return fail("added token: invalid `content` or `id`");
      a.content = content.get<std::string>();
      a.id = id.get<std::uint32_t>();
      bool special = value_or(t, "special", false);
      a.single_word = value_or(t, "single_word", false);
      a.lstrip = value_or(t, "lstrip", false);
      a.rstrip = value_or(t, "rstrip", false);
      // Unless stated otherwise, special tokens are matched in the raw text and ordinary added
      // tokens after normalisation.
      a.normalized = value_or(t, "normalized", !special);
      impl->added.push_back(std::move(a));
    }
  }
  // A separate loop, because addresses may be taken only when `added` is complete: a push_back
  // that reallocates would leave the pointers dangling.
  for (const auto& a : impl->added) {
    (a.normalized ? impl->normalized_added : impl->raw_added).push_back(&a);
    // emplace does not overwrite, so for repeated contents the first id stays.
    impl->added_by_content.emplace(a.content, a.id);
  }

  if (auto it = doc.find("normalizer"); it != doc.end() && !it->is_null())
    impl->normalizer = TRY(build_normalizer(*it));
  if (auto it = doc.find("pre_tokenizer"); it != doc.end() && !it->is_null())
    impl->pre_tokenizer = TRY(build_pre_tokenizer(*it));
  if (auto it = doc.find("post_processor"); it != doc.end() && !it->is_null())
    impl->post_processor = TRY(build_post_processor(*it));

  if (auto it = doc.find("truncation"); it != doc.end() && !it->is_null()) {
    Truncation t;
    auto max = TRY(member_of(*it, "max_length", "truncation"));
    if (!max.is_number_unsigned()) return fail("truncation: `max_length` must be an unsigned integer");
    t.max_length = max.get<std::size_t>();
    t.keep_end = value_or<std::string>(*it, "direction", "Right") == "Left";
    impl->truncation = t;
  }
  if (auto it = doc.find("padding"); it != doc.end() && !it->is_null()) {
    Padding p;
    // The strategy is either the string "BatchLongest" or an object such as {"Fixed": 128}. The
    // former leaves `fixed` empty.
    const json strategy = it->is_object() && it->contains("strategy") ? (*it)["strategy"] : json("BatchLongest");
    if (strategy.is_object() && strategy.contains("Fixed")) {
      if (!strategy["Fixed"].is_number_unsigned()) return fail("padding: `Fixed` must be an unsigned integer");
      p.fixed = strategy["Fixed"].get<std::size_t>();
    } else if (strategy != json("BatchLongest")) {
      return fail(fmt::format("padding: unknown strategy {}", strategy.dump()));
    }
    p.multiple_of = value_or<std::size_t>(*it, "pad_to_multiple_of", 0);
    p.left = value_or<std::string>(*it, "direction", "Right") == "Left";
    p.pad_id = value_or<std::uint32_t>(*it, "pad_id", 0);
    impl->padding = p;
  }
  return Tokenizer(std::move(impl));
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens,
                                                     std::size_t used_tokens) const {
  const Impl& t = *impl_;
  // Has to come first, as the cut and the splitting below find character boundaries from the UTF-8
  // lead and continuation bytes.
  if (!valid_utf8(text)) return fail("the text is not valid UTF-8");
  text = cut_for_tokens(text, t.truncation, used_tokens);
  std::vector<std::uint32_t> ids;
  for (auto& seg : split_added(t.raw_added, text, true)) {
    if (seg.added_id) {
      ids.push_back(*seg.added_id);
      continue;
    }
    // Each plain segment is normalised on its own, so a normaliser never sees a raw added token or
    // the text beyond it.
    std::string normalized = t.normalizer ? TRY((*t.normalizer)(std::move(seg.text))) : std::move(seg.text);
    for (auto& sub : split_added(t.normalized_added, normalized, seg.at_start)) {
      if (sub.added_id) {
        ids.push_back(*sub.added_id);
        continue;
      }
      // Without a pre-tokeniser the whole segment reaches the model as a single word.
      std::vector<Piece> pieces{{std::move(sub.text), sub.at_start}};
      if (t.pre_tokenizer) (*t.pre_tokenizer)(pieces);
      for (const auto& p : pieces) TRY_STATUS(t.model->tokenize(p.text, ids));
    }
  }

  if (t.truncation) {
    std::size_t max = t.truncation->max_length;
    if (add_special_tokens && t.post_processor) {
      std::size_t added = t.post_processor->added_count;
      // Leaves room for the special tokens: a limit of 128 with 2 added keeps 126 ids. The
      // comparison keeps the unsigned subtraction from wrapping.
      max = max > added ? max - added : 0;
    }
    if (ids.size() > max) {
      if (t.truncation->keep_end) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(max));
      else ids.resize(max);
    }
  }
  if (add_special_tokens && t.post_processor) ids = t.post_processor->apply(std::move(ids));
  if (t.padding) {
    std::size_t target = t.padding->fixed.value_or(ids.size());
    // Rounds up to the next multiple: 10 ids with a multiple of 8 give 10 + (8 - 2) = 16. A fixed
    // length is rounded in the same way.
    if (std::size_t m = t.padding->multiple_of; m > 0 && target % m != 0) target += m - target % m;
    // Padding only lengthens; ids already beyond the target stay as they are.
    if (ids.size() < target) {
      if (t.padding->left) ids.insert(ids.begin(), target - ids.size(), t.padding->pad_id);
      else ids.resize(target, t.padding->pad_id);
    }
  }
  return ids;
}

// Added tokens take precedence over an entry of the same text in the model's vocabulary.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_by_content.find(std::string(token)); it != impl_->added_by_content.end())
    return it->second;
  return impl_->model->token_to_id(token);
}

Result<Tokenizer> load_tokenizer(const std::filesystem::path& path) {
  auto text = TRY(read_whole_file(path));
  return Tokenizer::from_json_text(text);
}

}  // namespace tovimar
