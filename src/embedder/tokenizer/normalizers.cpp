// The normalisers of a tokenizer.json pipeline.
#include "embedder/tokenizer/stages.hpp"

#include <utf8proc.h>

#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "embedder/tokenizer/json_fields.hpp"
#include "embedder/unicode_text.hpp"

namespace tovimar {

using json = nlohmann::json;
using namespace tokenizer_fields;

namespace {

// Gathers six bits per character and emits a byte whenever eight or more are pending. Takes `+`
// and `/` as well as `-` and `_`. For "QUI=": Q=16 and U=20 give 12 bits, so 0x41 goes out and 4
// bits stay; I=8 makes 10 bits, 0x42 goes out, and the last 2 bits are dropped.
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
    // At most 12 bits are pending here, so old high bits may shift out of the word without loss,
    // and the mask below takes just the byte wanted.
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
    // The subtraction cannot wrap, because fewer than four bytes were refused above. The trie is
    // an array of 32-bit units, hence the multiple of 4.
    if (trie_bytes % 4 != 0 || trie_bytes > bytes.size() - 4) return fail("precompiled charsmap is malformed");
    CharsMap m;
    m.units_.resize(trie_bytes / 4);
    // memcpy copes with unaligned bytes but keeps the host's byte order, so the blob has to be
    // stored in that order.
    std::memcpy(m.units_.data(), bytes.data() + 4, trie_bytes);
    m.texts_.assign(reinterpret_cast<const char*>(bytes.data()) + 4 + trie_bytes, bytes.size() - 4 - trie_bytes);
    // transform reads units_[0] before any bounds check, so a map without units must not get past
    // here.
    if (m.units_.empty()) return fail("precompiled charsmap is malformed");
    return m;
  }

  // The replacement of `key` as a whole, via the shortest matching prefix.
  std::optional<std::string_view> transform(std::string_view key) const {
    // `pos` holds the base of the current node's children. XOR with the next byte picks a child
    // slot, and the label stored there tells whether that edge really exists.
    std::size_t pos = offset(units_[0]);
    for (char ch : key) {
      auto c = static_cast<unsigned char>(ch);
      if (c == 0) break;
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      std::uint32_t unit = units_[pos];
      // The label keeps bit 31, so a value unit, which has that bit set, can never pass for an
      // ordinary byte.
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units_.size()) return std::nullopt;
      // Bit 8 marks a node that carries a value, stored in the unit at its child base. The walk
      // ends at the first such node, and the rest of the key is not looked at.
      if ((unit >> 8) & 1) {
        std::size_t at = units_[pos] & 0x7FFFFFFFu;
        if (at >= texts_.size()) return std::nullopt;
        std::size_t end = texts_.find('\0', at);
        return std::string_view(texts_).substr(at, (end == std::string::npos ? texts_.size() : end) - at);
      }
    }
    return std::nullopt;
  }

  // Works through the text by grapheme cluster. A cluster under six bytes is first looked up
  // whole, so that a base letter and its accent ("e" plus U+0301, 3 bytes) can be replaced
  // together; otherwise its characters are looked up one by one. What has no entry is copied
  // unchanged.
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
        // An empty replacement still counts as a match and deletes the character; only nullopt
        // keeps it.
        if (auto r = transform(ch)) out.append(*r);
        else out.append(ch);
      }
    }
    return out;
  }

 private:
  // The offset sits in the bits from 10 up. Bit 9 scales it by 256, since (1 << 9) >> 6 is a shift
  // of 8: a field of 3 means 3 without the bit and 768 with it.
  static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }

  std::vector<std::uint32_t> units_;
  std::string texts_;
};

// Narrows the range [b, e) from either end and copies it once. Text made of nothing but whitespace
// ends with b == e and gives an empty string.
std::string strip_spaces(std::string s, bool left, bool right) {
  std::size_t b = 0, e = s.size();
  if (left)
    while (b < e) {
      std::size_t i = b;
      if (!is_unicode_whitespace(next_code_point(s, i))) break;
      b = i;
    }
  if (right)
    while (e > b) {
      // Going backwards, the lead byte has to be found before the character can be decoded: U+3000
      // is E3 80 80, so k moves back two bytes from the last one and all three are cut together.
      std::size_t k = e - 1;
      while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
      std::size_t i = k;
      if (!is_unicode_whitespace(next_code_point(s, i))) break;
      e = k;
    }
  return s.substr(b, e - b);
}

}  // namespace

// Reads and checks the settings while building, so a bad description fails here and not on the
// first text. The returned step owns what it needs and does not refer to `v` afterwards. A
// Sequence builds its members by recursion.
Result<NormalizeStep> build_normalizer(const json& v) {
  std::string type = type_of(v);
  if (type == "Sequence") {
    auto it = v.find("normalizers");
    if (it == v.end() || !it->is_array()) return fail("Sequence normalizer: missing field `normalizers`");
    std::vector<NormalizeStep> steps;
    for (const auto& n : *it) steps.push_back(TRY(build_normalizer(n)));
    return NormalizeStep([steps](std::string s) -> Result<std::string> {
      // Each step gets the output of the one before, so the listed order matters; the first
      // failure ends the run. An empty list returns the text as it came.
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
    // Empty text stays empty, so that no token arises from the prefix alone.
    return NormalizeStep([prefix](std::string s) -> Result<std::string> { return s.empty() ? s : prefix + s; });
  }
  if (type == "StripAccents") {
    return NormalizeStep([](std::string s) -> Result<std::string> {
      std::string out;
      for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        // Drops nonspacing marks only. A precomposed "é" is a letter and stays, unless an earlier
        // step such as NFD has split it into "e" and a mark.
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
    // Copying a std::function copies its captures, and a Sequence copies its steps. The shared
    // pointer lets those copies use one trie.
    auto shared = std::make_shared<const CharsMap>(std::move(map));
    return NormalizeStep([shared](std::string s) -> Result<std::string> { return shared->normalize(s); });
  }
  return fail(fmt::format("unknown normalizer type `{}`", type));
}

}  // namespace tovimar
