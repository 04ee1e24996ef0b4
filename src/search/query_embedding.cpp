/*
 * Puts "query: " before the search text, the prefix E5 models are trained to expect on queries,
 * and encodes it as a batch of one.
 */
#include "search/query_embedding.hpp"

#include <string>

#include "embedder/e5.hpp"

namespace tovimar {

std::optional<std::vector<float>> embed_query(TextEncoder* encoder, std::string_view query) {
  if (!encoder) return std::nullopt;
  std::string text = "query: ";
  text += query;
  auto vectors = encode_e5(*encoder, {std::move(text)});
  if (!vectors || vectors->empty()) return std::nullopt;
  return std::move(vectors->back());
}

}  // namespace tovimar
