#pragma once
// What is shown about people, read from the `faces` table and the people
// registry: each person's face rows, the clips that show one person, and the
// people list with its counts. Used by the people commands, word search and
// the local API. Nothing here writes or caches; every call reads the table afresh.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analysis/faces/registry.hpp"
#include "library/store_access.hpp"
#include "search/shot.hpp"
#include "util/result.hpp"

namespace tovimar {

// One face row of a person.
struct PersonFaceRow {
  std::string path;
  std::string name;
  std::string kind;
  std::string thumb;
  double t = 0;
  double score = 0;
};

// Person id -> that person's face rows in the order read (placeholders left out).
using FaceRowMap = std::unordered_map<std::string, std::vector<PersonFaceRow>>;

struct PeopleSummaryEntry {
  std::string id;
  std::string name;
  std::string cover;
  std::uint64_t faces = 0;  // face rows of the person
  std::uint64_t clips = 0;  // distinct files with face rows
};

// The face-row map of the whole `faces` table (empty without the table), or
// the store's error text. Blocking.
Result<FaceRowMap> load_face_rows(LibraryStore& store);
// The same off the runtime's threads.
boost::asio::awaitable<Result<FaceRowMap>> read_face_rows(LibraryStore& store);

// The rows grouped into clips: per file, rows at most 6 s apart join one clip
// from its first row's time to its last row's time + 2 s, shown by its
// best-scored row (the later one on ties); clips with more rows first.
std::vector<Shot> person_clip_shots(std::vector<PersonFaceRow> rows);

// The clips of one person (an id without rows has none).
boost::asio::awaitable<Result<std::vector<Shot>>> clips_of_person(LibraryStore& store, std::string id);

// The same for the local API, where an id is looked up: nothing when neither
// the faces table nor the people registry knows it.
boost::asio::awaitable<Result<std::optional<std::vector<Shot>>>> clips_of_known_person(LibraryStore& store,
                                                                                      std::string id);

// The registered person's entry; nothing when it has no rows, or one row and no name.
std::optional<PeopleSummaryEntry> people_summary_entry(const FaceRowMap& rows, const Person& person);

// The registry's people with their counts: more clips first, then more faces,
// then registry order.
std::vector<PeopleSummaryEntry> summarize_people(const FaceRowMap& rows, const Registry& registry);
boost::asio::awaitable<Result<std::vector<PeopleSummaryEntry>>> people_summary(LibraryStore& store);

// The people list answer: [{id, name, cover, faces, clips}, ...].
nlohmann::json people_list_json(const std::vector<PeopleSummaryEntry>& entries);

}  // namespace tovimar
