#pragma once
// The sentence vector of a word-search query: "query: " and the text as typed,
// through the E5 encoder. Blocking; call it on the blocking pool.
#include <optional>
#include <string_view>
#include <vector>

namespace tovimar {

struct TextEncoder;

// Nothing without an encoder, or when encoding fails or gives no vector.
std::optional<std::vector<float>> embed_query(TextEncoder* encoder, std::string_view query);

}  // namespace tovimar
