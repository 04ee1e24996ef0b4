#pragma once
// The library search of the two servers (the local API's POST /v1/search and
// the sharing server's search): the query is expanded into phrases, each
// phrase is searched by picture, the whole query once by words; word hits are
// rescaled against the best picture hit, each moment kept once at its best
// score, at most three moments per file, best first.
//
// Callers build a LibrarySearchServices from the application's services (the
// application does it in app/search_services.hpp) and call library_search.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "search/shot.hpp"
#include "util/result.hpp"

namespace tovimar {

// Hits asked of each phrase's picture search and of the word search.
inline constexpr std::uint64_t library_search_depth = 48;
inline constexpr std::uint64_t library_search_most = 60;

struct LibrarySearchServices {
  // Search phrases of the query (never fails; empty means "the query itself").
  std::function<boost::asio::awaitable<std::vector<std::string>>(std::string query)> expand;
  // Picture search of one phrase, whole library.
  std::function<boost::asio::awaitable<Result<std::vector<Shot>>>(std::string phrase, std::uint64_t top_k)>
      vector_search;
  // Word search of the query, whole library.
  std::function<boost::asio::awaitable<Result<std::vector<Shot>>>(std::string query, std::uint64_t top_k)>
      text_search;
};

struct LibrarySearchAnswer {
  std::vector<std::string> phrases;  // as searched, in order
  std::vector<Shot> hits;
};

struct LibrarySearchFailure {
  enum class Kind {
    query_too_short,  // 400 "Query is too short."
    query_too_long,   // 400 "Query is too long (at most 1000 characters)."
    search_failed,    // nothing found and a picture search failed: `message` is its text
  };
  Kind kind = Kind::search_failed;
  Error message;
  // The query itself was refused (answered as a bad request).
  bool bad_query() const { return kind == Kind::query_too_short || kind == Kind::query_too_long; }
};

inline constexpr std::string_view query_too_short_message = "Query is too short.";
// A search phrase is a sentence or two; longer text only costs time (the
// picture encoder reads a few dozen tokens of it).
inline constexpr std::size_t library_search_most_chars = 1000;
inline constexpr std::string_view query_too_long_message = "Query is too long (at most 1000 characters).";

// The answer for `query` with at most `count` hits (0 counts as 1, more than 60 as 60).
// A query of fewer than 2 or more than 1000 characters (after trimming) is refused.
boost::asio::awaitable<std::expected<LibrarySearchAnswer, LibrarySearchFailure>> library_search(
    const LibrarySearchServices& services, std::string query, std::uint64_t count);

// The merge: text hits rescaled to (0.7 + 0.4·s)·M with M the best picture score
// (1 when none is above 0), one hit per id (a later one only when strictly
// better), sorted by score then id, at most three per path, cut to `count`.
std::vector<Shot> merge_library_hits(const std::vector<std::vector<Shot>>& phrase_hits, std::vector<Shot> text_hits,
                                     std::size_t count);

}  // namespace tovimar
