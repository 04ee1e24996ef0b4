/*
 * Answers a phrase with moments from the library's files: the text becomes a vector, the store
 * returns the nearest frame rows, and close frames of one file merge into time ranges. Control
 * enters at vector_search, which opens the table, then embeds the phrase and queries through
 * run_blocking. The batches go to frame_hits_from_batches, which flattens them into rows, and on
 * to moments_from_frames, which groups them by video id and hands each group to add_file_moments.
 * The sorts compare through score_ranks_above or time_before, so a NaN score or time cannot break
 * their ordering.
 */
#include "search/vector_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "embedder/embedder.hpp"
#include "library/model.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"
#include "search/hit.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

// Frames further apart than this start a new moment.
constexpr double moment_gap = 6.0;
// A moment lasts this long past its last frame (at most to the file's end).
constexpr double moment_tail = 2.0;
// Applied per file before the answer is cut to the wanted count, so one file with many good frames
// cannot fill it.
constexpr std::size_t moments_per_file = 3;
constexpr std::uint64_t rows_per_moment = 3;

struct Moment {
  double start = 0;
  double last = 0;
  std::size_t best = 0;  // index into the file's hits
};

// Joins one file's frames into moments in a single pass over time-sorted frames. Frames at 0, 5,
// 11 and 18 s give two moments: 5 and 11 join the first (gaps of 5 and exactly 6), 18 opens the
// second (gap 7). They end at 13 and 20 s unless the file is shorter.
void add_file_moments(std::vector<FrameHit> frames, std::vector<Shot>& out) {
  std::stable_sort(frames.begin(), frames.end(), [](const FrameHit& a, const FrameHit& b) { return time_before(a.t, b.t); });
  std::optional<double> duration;
  // The first duration found stands for the whole file; without one the end of a moment is not
  // capped.
  for (const auto& f : frames)
    if (f.dur) {
      duration = f.dur;
      break;
    }

  std::vector<Moment> moments;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const double t = frames[i].t;
    if (moments.empty() || t - moments.back().last > moment_gap) {
      moments.push_back({t, t, i});
      continue;
    }
    Moment& open = moments.back();
    open.last = t;
    // A frame must score strictly higher to replace the best, so among equal scores the earliest
    // frame gives the thumbnail.
    if (score_ranks_above(frames[i].score, frames[open.best].score)) open.best = i;
  }
  // Moment::best indexes into frames, so frames must keep its order from here on; only the moments
  // are reordered.
  std::stable_sort(moments.begin(), moments.end(), [&](const Moment& a, const Moment& b) {
    return score_ranks_above(frames[a.best].score, frames[b.best].score);
  });
  if (moments.size() > moments_per_file) moments.resize(moments_per_file);

  for (const auto& m : moments) {
    const FrameHit& best = frames[m.best];
    double end = m.last + moment_tail;
    // A duration of zero or less counts as unknown, otherwise it would pull the end to or before
    // the start.
    if (duration && *duration > 0 && *duration < end) end = *duration;
    Shot shot;
    shot.id = moment_id(best.video_id, m.start);
    shot.path = best.path;
    shot.source = best.name;
    shot.thumb = best.thumb;
    shot.start = m.start;
    shot.end = end;
    shot.score = best.score;
    shot.kind = best.kind;
    out.push_back(std::move(shot));
  }
}

}  // namespace

// False for equal scores and for two NaNs, which std::stable_sort needs from its comparison: (0.5,
// NaN) is true, (NaN, 0.5) and (NaN, NaN) are false.
bool score_ranks_above(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

std::string moment_id(std::string_view video_id, double start) {
  return fmt::format("{}_{}", video_id, start_hundredths(start));
}

std::vector<FrameHit> frame_hits_from_batches(const std::vector<RecordBatch>& batches) {
  std::vector<FrameHit> hits;
  for (const auto& batch : batches) {
    const TextColumn* video_id = string_column(batch, "video_id");
    const TextColumn* path = string_column(batch, "path");
    const TextColumn* name = string_column(batch, "name");
    const TextColumn* kind = string_column(batch, "kind");
    const TextColumn* thumb = string_column(batch, "thumb");
    // The text columns are required, so the whole batch is skipped before a row is read; the
    // numeric columns below may be absent.
    if (!video_id || !path || !name || !kind || !thumb) continue;
    const F64Column* t = f64_column(batch, "t");
    const F64Column* dur = f64_column(batch, "dur");
    const F32Column* distance = f32_column(batch, distance_column);
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      FrameHit h;
      h.video_id = video_id->values[r];
      h.path = path->values[r];
      h.name = name->values[r];
      h.kind = kind->values[r];
      h.thumb = thumb->values[r];
      h.t = t ? t->values[r] : 0.0;
      // A null duration leaves the field unset, which add_file_moments reads as unknown.
      if (dur && !dur->is_null(r)) h.dur = dur->values[r];
      // Turns a distance, where smaller is nearer, into a score where larger is better: 0.25
      // becomes 0.75. Scores go below zero once the distance exceeds 1.
      h.score = distance ? 1.0f - distance->values[r] : 0.0f;
      hits.push_back(std::move(h));
    }
  }
  return hits;
}

std::vector<Shot> moments_from_frames(const std::vector<FrameHit>& hits, std::size_t count) {
  // Files in order of their first frame in the answer.
  std::vector<std::vector<FrameHit>> files;
  // The keys are views into the strings of `hits`, which outlives the map. Views into the copies
  // in `files` would not do, since those move as the vectors grow.
  std::unordered_map<std::string_view, std::size_t> file_of;
  for (const auto& h : hits) {
    // files.size() is the index the new group will get, so emplace_back must follow directly when
    // the id was new.
    auto [it, added] = file_of.try_emplace(h.video_id, files.size());
    if (added) files.emplace_back();
    files[it->second].push_back(h);
  }
  std::vector<Shot> shots;
  for (auto& frames : files) add_file_moments(std::move(frames), shots);
  // Stable, so equal scores keep the order in which their files first appeared in the answer.
  std::stable_sort(shots.begin(), shots.end(),
                   [](const Shot& a, const Shot& b) { return score_ranks_above(a.score, b.score); });
  if (shots.size() > count) shots.resize(count);
  return shots;
}

asio::awaitable<Result<std::vector<Shot>>> vector_search(LibraryStore& store, EmbedderSlot& embedder_slot, std::string query,
                                                         std::optional<std::uint64_t> top_k,
                                                         std::optional<std::string> folder) {
  auto connecting = store.connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto opening = open_library_table(conn);
  CO_TRY(std::optional<Table> table, co_await std::move(opening));
  // Checked before the phrase is embedded, so a library without a table costs no embedding work.
  if (!table) co_return fail(ErrorCode::not_indexed);

  store.keep_library_table(*table);
  // Captures locals by reference; they stay alive in the coroutine frame while it waits for the
  // blocking call.
  auto embed = [&embedder_slot, &query]() -> Result<Vector> {
    auto embedder = TRY(ensure_embedder(embedder_slot));
    return embed_text(*embedder, query);
  };
  auto embedding = run_blocking(embed);
  CO_TRY(Vector query_vector, co_await std::move(embedding));

  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t count = std::min<std::uint64_t>(top_k.value_or(default_search_count), SIZE_MAX);
  // Asks for three rows per wanted moment, since neighbouring frames collapse into one: 40 moments
  // need 120 rows. The division tests for overflow before multiplying, and a huge count saturates
  // instead of wrapping to a small limit.
  const std::uint64_t rows = count > most / rows_per_moment ? most : count * rows_per_moment;
  Query q;
  q.columns = {"video_id", "path", "name", "kind", "t", "dur", "thumb", std::string(distance_column)};
  q.limit = static_cast<std::size_t>(std::min<std::uint64_t>(rows, SIZE_MAX));
  // Bound as a parameter: the store runs the exact search over the folder's rows only.
  if (auto prefix = folder_prefix(folder)) q.filter = where_starts_with("path", *prefix);

  Table library = *table;
  auto run = [&library, &query_vector, &q]() -> Result<std::vector<RecordBatch>> {
    auto schema = TRY(library.schema());
    auto dim = vector_column_dim(schema);
    // A stored vector column of another length than the query's cannot be compared with it, so the
    // caller is told to reindex.
    if (!dim || *dim != query_vector.size()) return fail(ErrorCode::reindex_required);
    // Moves the query vector out, so the size test must come first and this function can run only
    // once.
    q.nearest = Nearest{"vector", std::move(query_vector)};
    return library.query(q);
  };
  auto querying = run_blocking(run);
  CO_TRY(std::vector<RecordBatch> batches, co_await std::move(querying));
  co_return moments_from_frames(frame_hits_from_batches(batches), static_cast<std::size_t>(count));
}

}  // namespace tovimar
