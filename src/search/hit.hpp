#pragma once
// The hit record's id forms and its JSON forms: the compact answer text of the
// search commands and the JSON value the servers answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/shot.hpp"
#include "util/json_write.hpp"

namespace tovimar {

// A start in hundredths of a second: start * 100 truncated toward zero,
// saturating at the 64-bit limits, 0 for NaN (0.29 s gives 28).
std::int64_t start_hundredths(double start);

// prefix + "_" + path_hash(path) + "_" + hundredths: "sp", "cap", "ocr", "pp".
std::string passage_hit_id(std::string_view prefix, std::string_view path, double start);
// "pl_" + path_hash(path): a whole-item hit.
std::string item_hit_id(std::string_view path);

// A compact JSON array, one object per shot with the keys id, path, source,
// thumb, start, end, score, kind, then speech, caption, onscreen when present.
// Numbers in their shortest round-trip form (score as a 32-bit float), not
// finite as null; texts escaped as JSON needs, non-ASCII written as it is.
std::string write_shots_json(const std::vector<Shot>& shots);

// A shot as a JSON object: members in name order; caption, onscreen and speech
// only when present; numbers that are not finite as null.
nlohmann::json shot_to_json(const Shot& shot);
nlohmann::json shots_to_json(const std::vector<Shot>& shots);

// The number, or null when it is not finite.
nlohmann::json finite_or_null(double v);
// A JSON string of the text, or null.
nlohmann::json optional_text_to_json(const std::optional<std::string>& text);

}  // namespace tovimar
