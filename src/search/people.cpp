/*
 * Turns the rows of the faces table into clips of one person and into a counted list of people.
 * Both start from the same map of person id to face rows, which is read in a blocking task;
 * grouping, counting and sorting then work on memory alone. The registry supplies names and
 * covers, and also tells a known person without rows from an unknown id.
 */
#include "search/people.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "analysis/faces/faces_table.hpp"
#include "search/hit.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

FaceRowMap face_row_map(const std::vector<RecordBatch>& batches) {
  FaceRowMap map;
  for (const auto& batch : batches) {
    const TextColumn* path = string_column(batch, "path");
    const TextColumn* name = string_column(batch, "name");
    const TextColumn* kind = string_column(batch, "kind");
    const TextColumn* thumb = string_column(batch, "thumb");
    const TextColumn* person = string_column(batch, "person");
    if (!path || !name || !kind || !thumb || !person) continue;
    const F64Column* t = f64_column(batch, "t");
    const F64Column* score = f64_column(batch, "score");
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      // Rows without a person id are dropped here, so the map has no entry under an empty id.
      if (person->values[r].empty()) continue;
      map[person->values[r]].push_back(PersonFaceRow{path->values[r], name->values[r], kind->values[r],
                                                     thumb->values[r], f64_or_zero(t, r), f64_or_zero(score, r)});
    }
  }
  return map;
}

}  // namespace

Result<FaceRowMap> load_face_rows(LibraryStore& store) {
  StoreConnection conn = TRY(store.connect_blocking());
  std::optional<Table> faces = TRY(open_faces_table(conn));
  // A missing table is an answer without people, not an error.
  if (!faces) return FaceRowMap{};
  auto batches = TRY(faces->read_all({"path", "name", "kind", "t", "thumb", "person", "score"}));
  return face_row_map(batches);
}

asio::awaitable<Result<FaceRowMap>> read_face_rows(LibraryStore& store) {
  // The store is held by reference, so the caller must keep it alive until the coroutine has
  // finished.
  auto loading = [&store] { return load_face_rows(store); };
  auto rows = co_await run_blocking(loading);
  co_return rows;
}

std::vector<Shot> person_clip_shots(std::vector<PersonFaceRow> rows) {
  // Clips are cut from neighbouring rows, so rows must be ordered by path and then time. The
  // stable sort keeps rows of equal time in the order read, which settles score ties below.
  std::stable_sort(rows.begin(), rows.end(), [](const PersonFaceRow& a, const PersonFaceRow& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.t < b.t || (!std::isnan(a.t) && std::isnan(b.t));  // not-a-number after every time
  });
  struct Clip {
    Shot shot;
    std::size_t rows = 0;
  };
  std::vector<Clip> clips;
  for (std::size_t first = 0; first < rows.size();) {
    std::size_t last = first;
    // Each row is compared with the one before it, not with the clip's first, so a clip can last
    // much longer than 6 s. Times 0, 5, 11 and 18 give a clip from 0 to 13 and one from 18 to 20.
    // A NaN time makes the comparison false and so stands alone.
    while (last + 1 < rows.size() && rows[last + 1].path == rows[first].path &&
           rows[last + 1].t - rows[last].t <= 6.0)
      ++last;
    std::size_t best = first;
    // A NaN score gives way to whichever row follows; without that test it would stay best, as no
    // comparison with it is true.
    for (std::size_t i = first + 1; i <= last; ++i)
      if (rows[i].score >= rows[best].score || std::isnan(rows[best].score)) best = i;
    const PersonFaceRow& b = rows[best];
    Shot shot;
    shot.start = rows[first].t;
    shot.end = rows[last].t + 2.0;
    // The id is made from the clip's first time, while thumbnail and kind come from the best row.
    shot.id = passage_hit_id("pp", b.path, shot.start);
    shot.path = b.path;
    shot.source = b.name;
    shot.thumb = b.thumb;
    shot.kind = b.kind;
    shot.score = 1.0f;
    clips.push_back(Clip{std::move(shot), last - first + 1});
    first = last + 1;
  }
  // All clips score 1, so the row count has to be kept beside the shot for this sort. Clips with
  // equal counts stay in path and time order.
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.rows > b.rows; });
  std::vector<Shot> out;
  out.reserve(clips.size());
  for (auto& c : clips) out.push_back(std::move(c.shot));
  return out;
}

asio::awaitable<Result<std::vector<Shot>>> clips_of_person(LibraryStore& store, std::string id) {
  auto reading = read_face_rows(store);
  CO_TRY(FaceRowMap rows, co_await std::move(reading));
  auto it = rows.find(id);
  if (it == rows.end()) co_return std::vector<Shot>{};
  // The map belongs to this call, so the person's rows can be moved out of it.
  co_return person_clip_shots(std::move(it->second));
}

// Three outcomes are kept apart: an error when the rows cannot be read, nullopt for an unknown id,
// and an empty list for a registered person without face rows. The registry is read only when the
// table has no rows for the id.
asio::awaitable<Result<std::optional<std::vector<Shot>>>> clips_of_known_person(LibraryStore& store, std::string id) {
  using Answer = Result<std::optional<std::vector<Shot>>>;
  auto reading = read_face_rows(store);
  CO_TRY(FaceRowMap rows, co_await std::move(reading));
  if (auto it = rows.find(id); it != rows.end()) co_return Answer(person_clip_shots(std::move(it->second)));
  auto registered = [&id] {
    auto registry = read_registry();
    return std::any_of(registry.people.begin(), registry.people.end(), [&](const Person& p) { return p.id == id; });
  };
  const bool known = co_await run_blocking(registered);
  co_return known ? Answer(std::vector<Shot>{}) : Answer(std::nullopt);
}

std::optional<PeopleSummaryEntry> people_summary_entry(const FaceRowMap& rows, const Person& person) {
  auto it = rows.find(person.id);
  if (it == rows.end() || it->second.empty()) return std::nullopt;
  // The set views the paths inside the rows, which outlive it. Five rows from two files count as 5
  // faces and 2 clips.
  std::set<std::string_view> files;
  for (const auto& r : it->second) files.insert(r.path);
  if (it->second.size() <= 1 && person.name.empty()) return std::nullopt;
  return PeopleSummaryEntry{person.id, person.name, person.cover, it->second.size(), files.size()};
}

std::vector<PeopleSummaryEntry> summarize_people(const FaceRowMap& rows, const Registry& registry) {
  std::vector<PeopleSummaryEntry> entries;
  // Walking the registry rather than the map leaves out ids that have face rows but no registry
  // entry.
  for (const auto& person : registry.people)
    if (auto entry = people_summary_entry(rows, person)) entries.push_back(std::move(*entry));
  std::stable_sort(entries.begin(), entries.end(), [](const PeopleSummaryEntry& a, const PeopleSummaryEntry& b) {
    if (a.clips != b.clips) return a.clips > b.clips;
    return a.faces > b.faces;
  });
  return entries;
}

asio::awaitable<Result<std::vector<PeopleSummaryEntry>>> people_summary(LibraryStore& store) {
  auto reading = read_face_rows(store);
  CO_TRY(FaceRowMap rows, co_await std::move(reading));
  auto loading = [] { return read_registry(); };
  Registry registry = co_await run_blocking(loading);
  co_return summarize_people(rows, registry);
}

nlohmann::json people_list_json(const std::vector<PeopleSummaryEntry>& entries) {
  // Starting from an array makes an empty list come out as [] instead of null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries)
    out.push_back({{"id", e.id}, {"name", e.name}, {"cover", e.cover}, {"faces", e.faces}, {"clips", e.clips}});
  return out;
}

}  // namespace tovimar
