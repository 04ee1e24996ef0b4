/*
 * Answers a library query by running picture searches and a word search through the supplied
 * services and merging what they find. The query is checked for length first, then expanded; the
 * phrases are searched one after another, and the word search follows with the whole trimmed
 * query. merge_library_hits brings the two kinds of score onto one scale and ranks the result.
 */
#include "search/library_search.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "search/text_normalize.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

// Higher score first; equal scores by id (byte order). A score that is not a
// number ranks below every number, and such hits among themselves by id.
bool hit_before(const Shot& a, const Shot& b) {
  // NaN needs its own branch: plain comparisons with it would break the strict ordering that
  // std::sort requires.
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

}  // namespace

std::vector<Shot> merge_library_hits(const std::vector<std::vector<Shot>>& phrase_hits, std::vector<Shot> text_hits,
                                     std::size_t count) {
  float best = 0;
  for (const auto& list : phrase_hits)
    for (const auto& hit : list)
      if (hit.score > best) best = hit.score;  // NaN never wins
  // With a best picture score of 0.5, a word hit of 1 becomes 1.1 * 0.5 = 0.55 and passes that
  // picture, while one of 0 becomes 0.35.
  const float m = best > 0 ? best : 1.0f;
  for (auto& hit : text_hits) hit.score = (0.7f + 0.4f * hit.score) * m;

  std::vector<Shot> kept;
  std::unordered_map<std::string, std::size_t> index_of;
  auto keep = [&](const Shot& hit) {
    // The stored index stays valid because kept only grows until the sort; after that index_of
    // must not be used.
    auto [it, added] = index_of.try_emplace(hit.id, kept.size());
    if (added)
      kept.push_back(hit);
    else if (hit.score > kept[it->second].score)
      kept[it->second] = hit;
  };
  // Picture hits go in first, so on an equal score the picture hit stays.
  for (const auto& list : phrase_hits)
    for (const auto& hit : list) keep(hit);
  for (const auto& hit : text_hits) keep(hit);

  std::sort(kept.begin(), kept.end(), hit_before);
  std::vector<Shot> out;
  std::unordered_map<std::string, std::size_t> per_path;
  // Running in sorted order makes the three hits kept per path its best ones. Further hits of that
  // path are passed over, leaving room for other files.
  for (auto& hit : kept) {
    if (out.size() >= count) break;
    if (++per_path[hit.path] > 3) continue;
    out.push_back(std::move(hit));
  }
  return out;
}

// The byte check refuses more than 8096 bytes: 1000 characters take at most 4000 in UTF-8, and the
// other 4096 leave room for surrounding spaces.
boost::asio::awaitable<std::expected<LibrarySearchAnswer, LibrarySearchFailure>> library_search(
    const LibrarySearchServices& services, std::string query, std::uint64_t count) {
  using Answer = std::expected<LibrarySearchAnswer, LibrarySearchFailure>;
  // Counted before trimming too, so a megabyte of spaces costs no scan of its own.
  if (query.size() > 4 * library_search_most_chars + 4096 ||
      char_count(trim_unicode(query)) > library_search_most_chars)
    co_return Answer(std::unexpect, LibrarySearchFailure{LibrarySearchFailure::Kind::query_too_long,
                                                         std::string(query_too_long_message)});
  const std::string trimmed(trim_unicode(query));
  if (char_count(trimmed) < 2)
    co_return Answer(std::unexpect, LibrarySearchFailure{LibrarySearchFailure::Kind::query_too_short,
                                                         std::string(query_too_short_message)});
  const std::size_t n = static_cast<std::size_t>(std::clamp<std::uint64_t>(count, 1, library_search_most));

  auto expanding = services.expand(trimmed);
  std::vector<std::string> phrases = co_await std::move(expanding);
  if (phrases.empty()) phrases.push_back(trimmed);

  std::vector<std::vector<Shot>> phrase_hits;
  std::optional<Error> vector_error;
  // A failed phrase does not stop the others; the last error is remembered and matters only when
  // the merge ends up empty.
  for (const auto& phrase : phrases) {
    auto searching = services.vector_search(phrase, library_search_depth);
    auto found = co_await std::move(searching);
    if (found)
      phrase_hits.push_back(std::move(*found));
    else
      vector_error = std::move(found.error());
  }
  auto searching_text = services.text_search(trimmed, library_search_depth);
  auto text = co_await std::move(searching_text);
  std::vector<Shot> text_hits = text ? std::move(*text) : std::vector<Shot>{};  // a failed word search finds nothing

  LibrarySearchAnswer answer{std::move(phrases), merge_library_hits(phrase_hits, std::move(text_hits), n)};
  if (answer.hits.empty() && vector_error)
    co_return Answer(std::unexpect, LibrarySearchFailure{LibrarySearchFailure::Kind::search_failed, *vector_error});
  co_return answer;
}

}  // namespace tovimar
