#pragma once
// Word search: moments found by what is said, captioned or written on screen,
// and whole items found by a person's, a place's or a title's name in the query.
// Reads the cached text rows, the stored text embeddings, the item titles, the
// people and places (through the hooks given) and the `library` table; writes
// nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "search/shot.hpp"
#include "store/store_handle.hpp"
#include "search/library_rows.hpp"
#include "search/text_rows.hpp"
#include "search/text_scoring.hpp"
#include "util/result.hpp"

namespace tovimar {

class LibraryStore;

inline constexpr std::uint64_t default_text_search_count = 40;

// The caches word search keeps between searches (owned by the application state).
struct TextSearchState {
  TextVectorMatrixCache vector_matrix;
};

// A registered person: registry id and the name the user gave.
struct NamedPerson {
  std::string id;
  std::string name;
};

// An item's place: city, region and country (empty when unknown).
struct NamedPlace {
  std::string path;
  std::array<std::string, 3> names;
};

// What word search reads, each given by the caller. Blocking hooks run on the
// blocking pool; an unset optional hook reads as "nothing there".
struct TextSearchServices {
  LibraryStore* store = nullptr;
  TextCaches* text_rows = nullptr;
  TextSearchState* state = nullptr;
  // The query's sentence vector (blocking); nothing when the encoder is missing or fails.
  std::function<std::optional<std::vector<float>>(const std::string& query)> embed_query;
  // The stored text embeddings (path_hash of a text -> vector).
  std::function<boost::asio::awaitable<Result<std::shared_ptr<const TextVectorMap>>>()> text_vectors;
  // Path -> title of the items that have one (blocking; never fails).
  std::function<std::map<std::string, std::string>()> item_titles;
  // The people registry in registry order (blocking; optional).
  std::function<std::vector<NamedPerson>()> people;
  // The clips of the given people, in the order given (blocking; optional).
  std::function<Result<std::vector<Shot>>(const std::vector<std::string>& person_ids)> person_clips;
  // The located items of the library with their place names (optional).
  std::function<boost::asio::awaitable<Result<std::vector<NamedPlace>>>()> places;
};

// Hits best first, at most `top_k` (40 when absent), only under `folder` when
// one is given; or the error text of a text-row, embedding or library read.
boost::asio::awaitable<Result<std::vector<Shot>>> text_search(const TextSearchServices& services, std::string query,
                                                              std::optional<std::uint64_t> top_k,
                                                              std::optional<std::string> folder);

// Whether the (normalised) query names the person: the whole name as whole words,
// or the query is exactly one word of the name.
bool name_in_query(std::string_view normalized_query, std::string_view name);

// The file name without its extension ("" when the path ends in no file name;
// a leading dot is not an extension).
std::string file_stem_of(std::string_view path);

// The whole-item hit of an item ("pl_" + path hash; score 1).
Shot whole_item_hit(const std::string& path, const ItemFrames& item);
// A passage hit: id "{prefix}_{path hash}_{centiseconds}", the frame nearest the passage's middle.
Shot passage_hit(std::string_view prefix, const std::string& path, const std::string& name, const ItemFrames& item,
                 const TextPassage& passage);

}  // namespace tovimar
