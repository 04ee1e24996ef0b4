/*
 * Turns narration text into the form the chosen speech model reads. prepare_tts_text refuses an
 * unknown language, writes the language tag, then takes the text one character at a time:
 * punctuation is made plain first, and the result goes to the Cangjie spelling for "zh", to the
 * Hangul split for "ko", or straight to the output. The Cangjie tables are parsed beforehand from
 * JSON and only read here, so one set can serve many calls.
 */
#include "voice/text_prep.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "embedder/unicode_text.hpp"
#include "util/atomic_file.hpp"

namespace tovimar {

namespace {

// Full-width and typographic punctuation to its plain form; 0 keeps the character.
char plain_punctuation(char32_t c) {
  switch (c) {
    case 0x3000: return ' ';
    case 0x3001: case 0xFF0C: return ',';
    case 0x3002: return '.';
    case 0xFF01: return '!';
    case 0xFF1F: return '?';
    case 0xFF1A: return ':';
    case 0xFF1B: return ';';
    case 0xFF08: return '(';
    case 0xFF09: return ')';
    case 0x2014: case 0xFF0D: return '-';
    case 0x2018: case 0x2019: return '\'';
    // Only the opening corner brackets: the model's text never used the closing ones.
    case 0x201C: case 0x201D: case 0x300A: case 0x300B: case 0x300C: case 0x300E: return '"';
    default: return 0;
  }
}

std::u32string decode_utf32(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
  return out;
}

// A character with no entry in the table is copied as it is. Otherwise every character of its code
// becomes a token of its own, closed by an end token: code "ab" gives [cj_a][cj_b][cj_.].
void cangjie(std::string& out, const CangjieTables& tables, char32_t c) {
  auto code = tables.word_to_code.find(c);
  if (code == tables.word_to_code.end()) {
    append_utf8(out, c);
    return;
  }
  std::string code_text = code->second;
  if (auto words = tables.code_to_words.find(code->second); words != tables.code_to_words.end()) {
    // Characters sharing a code are told apart by their place in the file: the first gets no
    // number, the second gets 1, so it is spelled [cj_a][cj_b][cj_1][cj_.].
    auto at = std::find(words->second.begin(), words->second.end(), c);
    if (at != words->second.end() && at != words->second.begin())
      code_text += std::to_string(at - words->second.begin());
  }
  std::u32string letters = decode_utf32(code_text);
  for (char32_t x : letters) {
    out += "[cj_";
    append_utf8(out, x);
    out += "]";
  }
  out += "[cj_.]";
}

void hangul_letters(std::string& out, char32_t c) {
  if (c < 0xAC00 || c > 0xD7A3) {
    append_utf8(out, c);
    return;
  }
  // Syllables run 588 to an initial consonant and 28 to a vowel; remainder 0 means no final
  // consonant. U+D55C gives i = 10588, so 18, 0 and 4: U+1112, U+1161, U+11AB.
  const char32_t i = c - 0xAC00;
  append_utf8(out, 0x1100 + i / 588);
  append_utf8(out, 0x1161 + (i % 588) / 28);
  if (i % 28 > 0) append_utf8(out, 0x11A7 + i % 28);
}

}  // namespace

Result<CangjieTables> parse_cangjie_tables(std::string_view json_text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!j.is_array()) return fail("Cangjie table: expected an array of strings");
  CangjieTables tables;
  for (const auto& entry : j) {
    if (!entry.is_string()) return fail("Cangjie table: expected an array of strings");
    const auto& s = entry.get_ref<const std::string&>();
    auto tab = s.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::string_view rest = std::string_view(s).substr(tab + 1);
    std::string code(rest.substr(0, rest.find('\t')));
    std::size_t i = 0;
    // Only the first character of the word becomes the key. A character listed again takes the
    // later code, though the earlier code's list still holds it.
    char32_t c = next_code_point(s, i);
    tables.word_to_code[c] = code;
    tables.code_to_words[code].push_back(c);
  }
  return tables;
}

Result<CangjieTables> load_cangjie_tables(const std::filesystem::path& path) {
  auto text = TRY(read_whole_file(path));
  return parse_cangjie_tables(text);
}

Result<std::string> prepare_tts_text(bool multilingual, const CangjieTables& tables, std::string_view text,
                                     std::string_view language) {
  if (!multilingual) return std::string(text);
  if (std::find(tts_languages.begin(), tts_languages.end(), language) == tts_languages.end())
    return fail(fmt::format("Unsupported language '{}' for the multilingual voice model.", language));
  std::string out = fmt::format("[{}]", language);
  for (char32_t c : decode_utf32(text)) {
    if (char p = plain_punctuation(c)) c = static_cast<char32_t>(p);
    if (language == "zh")
      cangjie(out, tables, c);
    else if (language == "ko")
      hangul_letters(out, c);
    else
      append_utf8(out, c);
  }
  return out;
}

}  // namespace tovimar
