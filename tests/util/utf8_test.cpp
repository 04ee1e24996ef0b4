/*
 * Checks the UTF-8 helpers from single sequences up to whole strings. The decoding table sits on
 * the edges of each sequence length and runs every row through the decoder, the stepping reader
 * and the validator, with the encoder as the way back. Two loops then cover the complete code
 * point range, one for the round trip and one for white space. Between them, repair, counting and
 * trimming are tested on text that mixes good and broken bytes.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tovimar {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> value;  // nothing: ill-formed at the first byte
    std::size_t length;
    const char* why;
  };
  // Rows come in pairs around the limits: C2 80 is the first two-byte value, while C1 BF would
  // spell a value that fits in one byte and is refused as overlong.
  const Case cases[] = {
      {"A", U'A', 1, "ASCII"},
      {std::string("\0", 1), 0, 1, "NUL is a character"},
      {"\x7F", 0x7F, 1, "last one-byte value"},
      {"\xC2\x80", 0x80, 2, "first two-byte value"},
      {"\xC3\xA9", 0xE9, 2, "é"},
      {"\xDF\xBF", 0x7FF, 2, "last two-byte value"},
      {"\xE0\xA0\x80", 0x800, 3, "first three-byte value"},
      {"\xE6\x9C\xAA", 0x672A, 3, "未"},
      {"\xED\x9F\xBF", 0xD7FF, 3, "just below the surrogates"},
      {"\xEE\x80\x80", 0xE000, 3, "just above the surrogates"},
      {"\xEF\xBF\xBF", 0xFFFF, 3, "last three-byte value"},
      {"\xF0\x90\x80\x80", 0x10000, 4, "first four-byte value"},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, "emoji"},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, "last scalar value"},
      {"\xC0\x80", std::nullopt, 0, "overlong NUL"},
      {"\xC1\xBF", std::nullopt, 0, "overlong two-byte"},
      {"\xE0\x9F\xBF", std::nullopt, 0, "overlong three-byte"},
      {"\xF0\x8F\xBF\xBF", std::nullopt, 0, "overlong four-byte"},
      {"\xED\xA0\x80", std::nullopt, 0, "first surrogate"},
      {"\xED\xBF\xBF", std::nullopt, 0, "last surrogate"},
      {"\xF4\x90\x80\x80", std::nullopt, 0, "past U+10FFFF"},
      {"\xF5\x80\x80\x80", std::nullopt, 0, "lead byte past the range"},
      {"\xF8\x88\x80\x80\x80", std::nullopt, 0, "five-byte form"},
      {"\xFE", std::nullopt, 0, "never a lead byte"},
      {"\xFF", std::nullopt, 0, "never a lead byte"},
      {"\x80", std::nullopt, 0, "continuation alone"},
      {"\xC3", std::nullopt, 0, "two-byte cut short"},
      {"\xE6\x9C", std::nullopt, 0, "three-byte cut short"},
      {"\xF0\x9F\x98", std::nullopt, 0, "four-byte cut short"},
      {"\xC3(", std::nullopt, 0, "continuation missing"},
      {"\xE6\x9C(", std::nullopt, 0, "last continuation missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto d = decode_utf8_at(c.bytes, 0);
    ASSERT_EQ(d.has_value(), c.value.has_value());
    // next_code_point takes the index by reference and moves it past what it read, so i shows the
    // step afterwards.
    std::size_t i = 0;
    const char32_t next = next_code_point(c.bytes, i);
    if (c.value) {
      EXPECT_EQ(d->value, *c.value);
      EXPECT_EQ(d->length, c.length);
      EXPECT_EQ(next, *c.value);
      EXPECT_EQ(i, c.length);
      EXPECT_EQ(valid_utf8(c.bytes), c.length == c.bytes.size());
      std::string encoded;
      append_utf8(encoded, *c.value);
      EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
    } else {
      // The reader must move on even over bad input, or a loop over a broken string would never
      // end.
      EXPECT_EQ(next, U'\xFFFD');
      EXPECT_EQ(i, 1u);  // a bad byte is one character
      EXPECT_FALSE(valid_utf8(c.bytes));
    }
  }
  // A position at the end of the text gives nothing.
  EXPECT_FALSE(decode_utf8_at("a", 1));
}

TEST(Utf8, EveryScalarValueEncodesAndDecodesBack) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, so they have no encoding to round-trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, c);
    const auto d = decode_utf8_at(s, 0);
    // An assertion, not an expectation: one systematic error would otherwise be reported for over
    // a million values.
    ASSERT_TRUE(d && d->value == c && d->length == s.size()) << std::hex << static_cast<std::uint32_t>(c);
  }
  std::string s;
  // Values that cannot be encoded are written as U+FFFD, three bytes each, and not dropped.
  append_utf8(s, 0xD800);
  append_utf8(s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");  // not scalar values
}

TEST(Utf8, RepairsCountsAndTrims) {
  // Literals such as "a\\xFF" "b" are split because a hex escape takes in all hex digits that
  // follow, and b is one. Repair replaces a broken sequence as a whole, so ED A0 80 gives one
  // U+FFFD, whereas next_code_point steps over a single byte.
  const std::pair<std::string, std::string> lossy[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE6\x9C\xAA", "caf\xC3\xA9 \xE6\x9C\xAA"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                      // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD"},                  // overlong: one replacement for the sequence
      {"\xED\xA0\x80x", "\xEF\xBF\xBDx"},            // surrogate
      {"\xE6\x9C" "a", "\xEF\xBF\xBD" "a"},          // cut short before an ASCII byte
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // stray continuations: one each
  };
  for (const auto& [in, out] : lossy) {
    EXPECT_EQ(lossy_utf8(in), out) << in;
    EXPECT_TRUE(valid_utf8(lossy_utf8(in)));
  }

  // Characters are counted, not bytes: the four-byte emoji and "!" make 2. A bad byte counts as
  // one, so a, FF, b make 3.
  const std::pair<std::string, std::size_t> counts[] = {
      {"", 0}, {"abc", 3}, {"猫狗", 2}, {"caf\xC3\xA9", 4}, {"\xF0\x9F\x98\x80!", 2}, {"a\xFF" "b", 3}};
  for (const auto& [in, n] : counts) EXPECT_EQ(char_count(in), n) << in;

  const std::pair<std::string, std::string> trims[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u3000东京\u00A0", "东京"},
      {"\u2003a b\u2029", "a b"},
      {"\xFF \x80", "\xFF \x80"},         // bytes that are not characters stay
      {" \xC2\xA0\xC2", "\xC2"},          // a cut sequence at the end is not white space
      {"\u200Bx\u200B", "\u200Bx\u200B"}, // zero width space is not White_Space
  };
  for (const auto& [in, out] : trims) EXPECT_EQ(trim_unicode(in), out) << in;
  // Only the end is trimmed; the leading space stays.
  EXPECT_EQ(trim_end_unicode(" a "), " a");
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
  // Keep this list in ascending order: binary_search below depends on it.
  const std::vector<char32_t> white_space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                             0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                             0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                             0x2029, 0x202F, 0x205F, 0x3000};
  // Checks both directions, so a code point wrongly accepted fails just like a listed one that is
  // missed.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool listed = std::binary_search(white_space.begin(), white_space.end(), c);
    ASSERT_EQ(is_unicode_whitespace(c), listed) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Trimming works on encoded bytes, so each listed character is tried at both ends in its one-,
  // two- or three-byte form.
  for (char32_t c : white_space) {
    std::string s;
    append_utf8(s, c);
    EXPECT_EQ(trim_unicode(s + "x" + s), "x") << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace tovimar
