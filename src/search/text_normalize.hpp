#pragma once
// The one text normaliser of word search, and the small text tests built on it.
// Every text that search compares (queries, transcript, caption and on-screen
// rows, titles, people's and places' names) goes through normalize_text first.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace tovimar {

// Lower-case letters and digits (full Unicode lower-casing, a few Latin accents
// folded), every run of other characters one space, no space at either end.
// "Crème Brûlée!" -> "creme brulee"; "东京塔。很高！" -> "东京塔 很高".
std::string normalize_text(std::string_view text);

// Hiragana, Katakana, CJK ideographs (and extension A) and Hangul syllables.
bool is_cjk_char(char32_t c);
// At least one character is CJK.
bool is_cjk(std::string_view text);

// Whether `needle` occurs in `haystack` as a run of bytes (an empty needle always does).
bool contains_text(std::string_view needle, std::string_view haystack);

// Whether " needle " occurs in " haystack ": the needle's words occur, in order,
// as whole words of an already normalised text.
bool contains_words(std::string_view needle, std::string_view haystack);

// Whether normalize_text(text) contains the (already normalised) needle.
bool contains_normalized(std::string_view needle, std::string_view text);

}  // namespace tovimar
