#pragma once
// Speech text preparation: the multilingual speech model takes its text with
// plain punctuation, Chinese characters as Cangjie input codes, Korean
// syllables split into their letters and the language code in front in square
// brackets. The English model takes the text unchanged.
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

// The language codes the multilingual model accepts.
inline constexpr std::array<std::string_view, 23> tts_languages = {
    "ar", "da", "de", "el", "en", "es", "fi", "fr", "he", "hi", "it", "ja",
    "ko", "ms", "nl", "no", "pl", "pt", "ru", "sv", "sw", "tr", "zh"};

// The character table of the multilingual model (`Cangjie5_TC.json`).
struct CangjieTables {
  std::unordered_map<char32_t, std::string> word_to_code;
  // Characters sharing a code, in file order (duplicates kept).
  std::unordered_map<std::string, std::vector<char32_t>> code_to_words;
};

// Reads a JSON array of "word<TAB>code[<TAB>...]" strings; strings without a tab
// or with an empty word are skipped.
Result<CangjieTables> load_cangjie_tables(const std::filesystem::path& path);
Result<CangjieTables> parse_cangjie_tables(std::string_view json_text);

// The text the model speaks. `language` is already lower case. Fails only for
// the multilingual model and a language it does not know:
// "Unsupported language '{}' for the multilingual voice model."
Result<std::string> prepare_tts_text(bool multilingual, const CangjieTables& tables, std::string_view text,
                                     std::string_view language);

}  // namespace tovimar
