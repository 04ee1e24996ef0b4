/*
 * Answers a text query with a ranked list of hits, as a chain of coroutines. The query is
 * normalised, split and embedded; then clips of named people, whole items found by place or title,
 * and passages from the transcript, caption and on-screen text tables are gathered into one list,
 * which is filtered by folder, sorted and cut. A failed embedding, people lookup or place list
 * only means fewer hits, while a failure of the store, the tables or the text vectors ends the
 * search with an error. Asio starts an awaitable when it is awaited, so the steps run one after
 * another.
 */
#include "search/text_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "library/path_hash.hpp"
#include "search/hit.hpp"
#include "library/store_access.hpp"
#include "search/vector_search.hpp"
#include "search/text_normalize.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

// Distance from the passage's middle; a time that is not a number is farthest.
double distance_to(double t, double middle) {
  const double d = std::abs(t - middle);
  return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

enum class PassageKind { speech, caption, onscreen };

void add_passage_hits(const GroupMap& groups, PassageKind kind, const ItemFramesMap& items, std::vector<Shot>& hits) {
  // The prefix goes into the hit's id. It is the only input that differs when two tables give
  // passages of the same file with the same start.
  const std::string_view prefix = kind == PassageKind::speech ? "sp" : kind == PassageKind::caption ? "cap" : "ocr";
  for (const auto& [path, group] : groups.groups) {
    auto item = items.find(path);
    if (item == items.end()) continue;
    for (const auto& passage : group.passages) {
      Shot shot = passage_hit(prefix, path, group.name, item->second, passage);
      switch (kind) {
        case PassageKind::speech: shot.speech = passage.text; break;
        case PassageKind::caption: shot.caption = passage.text; break;
        case PassageKind::onscreen: shot.onscreen = passage.text; break;
      }
      hits.push_back(std::move(shot));
    }
  }
}

}  // namespace

// `q` must be normalised already; the name is normalised here. The name has to stand in the query
// as whole words, or the query has to equal one word of the name: "grandma rose" is found by
// "grandma rose cooking" and by "rose", but not by "rose cooking".
bool name_in_query(std::string_view q, std::string_view name) {
  const std::string n = normalize_text(name);
  if (n.empty()) return false;
  if (contains_words(n, q)) return true;
  for (std::size_t pos = 0; pos <= n.size();) {
    std::size_t space = n.find(' ', pos);
    if (space == std::string::npos) space = n.size();
    if (std::string_view(n).substr(pos, space - pos) == q) return true;
    pos = space + 1;
  }
  return false;
}

std::string file_stem_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  // Only the last extension goes: "a/b.tar.gz" gives "b.tar". A dot in first place is part of the
  // name, so ".hidden" stays whole.
  if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
  return std::string(file);
}

// The item must have at least one frame, as front, back and the middle frame are read without a
// test; whole_item_hits skips items without frames. The frames are copied because they are sorted
// here.
Shot whole_item_hit(const std::string& path, const ItemFrames& item) {
  auto frames = item.frames;
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return time_before(a.first, b.first); });
  double last = frames.back().first;  // the largest time that is a number
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (!std::isnan(it->first)) {
      last = it->first;
      break;
    }
  Shot shot;
  shot.id = item_hit_id(path);
  shot.path = path;
  shot.source = file_stem_of(path);
  // The middle frame by time; with four frames it is the third.
  shot.thumb = frames[frames.size() / 2].second;
  shot.start = item.kind == "clip" ? 0.0 : frames.front().first;
  shot.end = last + 2.0;
  // Equals the highest keyword score, so a whole item can tie with a full passage match but is not
  // outranked by one.
  shot.score = 1.0f;
  shot.kind = item.kind;
  return shot;
}

Shot passage_hit(std::string_view prefix, const std::string& path, const std::string& name, const ItemFrames& item,
                 const TextPassage& passage) {
  const double middle = (passage.start + passage.end) * 0.5;
  std::size_t nearest = 0;
  // The strict comparison keeps the earlier entry on a tie. For a passage from 10 to 14 the middle
  // is 12, so of frames at 9, 11.5 and 15 the second wins. Without frames the loop does not run,
  // and the thumb below stays empty.
  for (std::size_t i = 1; i < item.frames.size(); ++i)
    if (distance_to(item.frames[i].first, middle) < distance_to(item.frames[nearest].first, middle)) nearest = i;
  Shot shot;
  shot.id = passage_hit_id(prefix, path, passage.start);
  shot.path = path;
  shot.source = name;
  shot.thumb = item.frames.empty() ? std::string() : item.frames[nearest].second;
  shot.start = passage.start;
  shot.end = passage.end;
  shot.score = passage.score;
  shot.kind = item.kind;
  return shot;
}

namespace {

// The query as the steps below read it.
struct ParsedQuery {
  std::string text;                // as given (the sentence to embed)
  std::string norm;                // normalize_text(text)
  std::vector<std::string> terms;  // query_terms(norm)
  std::size_t chars = 0;           // characters of norm
};

ParsedQuery parse_query(std::string query) {
  ParsedQuery q{std::move(query), {}, {}, 0};
  // The terms and the character count are both taken from the normalised text, so this has to come
  // first.
  q.norm = normalize_text(q.text);
  q.terms = query_terms(q.norm);
  q.chars = char_count(q.norm);
  return q;
}

// The query's sentence vector, off the runtime threads; nothing without an
// encoder or when embedding fails (then nothing is scored by meaning).
asio::awaitable<std::optional<std::vector<float>>> embed_search_query(const TextSearchServices& services,
                                                               const ParsedQuery& q) {
  if (!services.embed_query) co_return std::nullopt;
  // The lambda holds references to the caller's query and services; both outlive the call because
  // the caller waits for this coroutine to end.
  auto embed = [&services, &q] { return services.embed_query(q.text); };
  try {
    auto vector = co_await run_blocking(embed);
    co_return vector;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The clips of the people the query names; none when the face rows cannot be read.
asio::awaitable<std::vector<Shot>> people_hits(const TextSearchServices& services, const ParsedQuery& q) {
  // A query of one character would otherwise match every name that has this character as a word of
  // its own.
  if (q.chars < 2 || !services.people || !services.person_clips) co_return std::vector<Shot>{};
  auto read_people = [&services, &q]() -> Result<std::vector<Shot>> {
    std::vector<std::string> ids;
    for (const auto& person : services.people())
      if (name_in_query(q.norm, person.name)) ids.push_back(person.id);
    if (ids.empty()) return std::vector<Shot>{};
    return services.person_clips(ids);
  };
  auto people = co_await run_blocking(read_people);
  co_return people ? std::move(*people) : std::vector<Shot>{};
}

// The paths of items found whole: those whose place the query names, then
// those whose title contains the query, each once.
asio::awaitable<std::vector<std::string>> named_item_paths(const TextSearchServices& services, const ParsedQuery& q) {
  if (q.chars < 2) co_return std::vector<std::string>{};
  std::vector<NamedPlace> places;
  // A place name needs three characters to count and has to stand inside the query, so for a
  // shorter query the list is not even fetched.
  if (q.chars >= 3 && services.places) {
    auto listing = services.places();
    auto listed = co_await std::move(listing);
    if (listed) places = std::move(*listed);  // an unreadable place list: no place hits
  }
  auto read_items = [&services, &q, &places] {
    std::vector<std::string> paths;
    for (const auto& place : places) {
      for (const auto& name : place.names) {
        const std::string n = normalize_text(name);
        if (char_count(n) < 3) continue;
        if (contains_words(n, q.norm)) {
          paths.push_back(place.path);
          break;
        }
      }
    }
    // Titles are tested the other way round from places: the title has to contain the query. A
    // place "lake view" is found by "boats at lake view", a title "boats at lake view" by "lake".
    // `seen` starts with the place paths, so a title does not add them again.
    if (services.item_titles) {
      std::unordered_set<std::string> seen(paths.begin(), paths.end());
      for (const auto& [path, title] : services.item_titles())
        if (contains_normalized(q.norm, title) && seen.insert(path).second) paths.push_back(path);
    }
    return paths;
  };
  auto paths = co_await run_blocking(read_items);
  co_return paths;
}

// One hit per found item that has frames, in the order of `paths`.
asio::awaitable<Result<std::vector<Shot>>> whole_item_hits(const StoreConnection& conn,
                                                           const std::vector<std::string>& paths) {
  std::vector<Shot> hits;
  if (paths.empty()) co_return hits;
  auto looking = library_rows_for_paths(conn, paths);
  CO_TRY(ItemFramesMap items, co_await std::move(looking));
  for (const auto& path : paths) {
    auto it = items.find(path);
    // Paths the library does not know are passed over, and the test for frames upholds what
    // whole_item_hit requires.
    if (it == items.end() || it->second.frames.empty()) continue;
    hits.push_back(whole_item_hit(path, it->second));
  }
  co_return hits;
}

// Row positions have a meaning only within these tables, so one search must use the same set for
// the meaning scores and for the ranking.
struct TextTables {
  TextTableRef speech;
  TextTableRef captions;
  TextTableRef onscreen;
};

asio::awaitable<Result<TextTables>> read_text_tables(const TextSearchServices& services, const StoreConnection& conn) {
  TextTables tables;
  auto reading_speech = cached_speech_table(*services.text_rows, conn);
  CO_TRY(tables.speech, co_await std::move(reading_speech));
  auto reading_captions = cached_caption_table(*services.text_rows, conn);
  CO_TRY(tables.captions, co_await std::move(reading_captions));
  auto reading_ocr = cached_ocr_table(*services.text_rows, conn);
  CO_TRY(tables.onscreen, co_await std::move(reading_ocr));
  co_return tables;
}

// The transcript rows then the caption rows that score by meaning, calibrated
// over both together, by position ascending; none without a query vector.
asio::awaitable<Result<std::vector<ScoredRow>>> meaning_scores(const TextSearchServices& services,
                                                               const std::optional<std::vector<float>>& query_vector,
                                                               const TextTables& tables) {
  if (!query_vector) co_return std::vector<ScoredRow>{};
  auto reading_vectors = services.text_vectors();
  CO_TRY(std::shared_ptr<const TextVectorMap> vectors, co_await std::move(reading_vectors));
  auto score = [&] {
    // The matrix is asked for vectors of the query vector's length. Its rows follow the order
    // speech, then captions, which rank_passages relies on when it splits the scores.
    auto matrix = services.state->vector_matrix.get(vectors, tables.speech, tables.captions, query_vector->size());
    return calibrated_rows(matrix->scores(*query_vector));
  };
  auto scores = co_await run_blocking(score);
  co_return scores;
}

// The matching rows of each table grouped into passages per file: transcripts,
// captions, on-screen text.
asio::awaitable<std::array<GroupMap, 3>> rank_passages(const ParsedQuery& q, const TextTables& tables,
                                                        std::vector<ScoredRow> semantic) {
  // Positions past the transcript rows are caption rows.
  const auto spoken = static_cast<std::uint32_t>(tables.speech->rows.size());
  // The search for the border needs ascending rows. With 100 transcript rows, scores for rows 5,
  // 99, 100 and 130 split after 99, and the caption part becomes rows 0 and 30 of its own table.
  // The caption part is copied out before it is erased from `semantic`.
  const auto first_caption = std::partition_point(semantic.begin(), semantic.end(),
                                                  [&](const ScoredRow& r) { return r.row < spoken; });
  std::vector<ScoredRow> caption_semantic(first_caption, semantic.end());
  for (auto& r : caption_semantic) r.row -= spoken;
  semantic.erase(first_caption, semantic.end());
  auto rank = [&] {
    const PreparedTerms prepared = prepare_terms(q.terms, q.norm);
    // For "stop sign" the on-screen terms are just "stop", so a row reading "stop" scores 0.8,
    // while a caption with that word alone lacks one of two needed matches. The phrase is still
    // the full query.
    const PreparedTerms prepared_ocr = prepare_terms(ocr_terms(q.terms), q.norm);
    return std::array<GroupMap, 3>{rank_table_rows(TextKind::speech, prepared, *tables.speech, semantic),
                                   rank_table_rows(TextKind::caption, prepared, *tables.captions, caption_semantic),
                                   rank_table_rows(TextKind::onscreen, prepared_ocr, *tables.onscreen, {})};
  };
  auto groups = co_await run_blocking(rank);
  co_return groups;
}

// One hit per passage of a file that the library holds.
asio::awaitable<Result<std::vector<Shot>>> passage_hits(const StoreConnection& conn,
                                                        const std::array<GroupMap, 3>& groups) {
  std::vector<Shot> hits;
  if (groups[0].empty() && groups[1].empty() && groups[2].empty()) co_return hits;
  std::vector<std::string> paths;
  for (const auto& g : groups)
    for (const auto& entry : g.groups) paths.push_back(entry.first);
  auto looking = library_rows_for_paths(conn, std::move(paths));
  CO_TRY(ItemFramesMap items, co_await std::move(looking));
  // The order of these calls decides ties, as keep_best sorts stably: speech, then captions, then
  // on-screen text.
  add_passage_hits(groups[0], PassageKind::speech, items, hits);
  add_passage_hits(groups[1], PassageKind::caption, items, hits);
  add_passage_hits(groups[2], PassageKind::onscreen, items, hits);
  co_return hits;
}

// Only hits under the folder, best first (stable), at most `top_k`.
void keep_best(std::vector<Shot>& hits, const std::optional<std::string>& folder, std::optional<std::uint64_t> top_k) {
  // The folder filter has to come before the cut, or hits from elsewhere would use up places in
  // the result. A `top_k` of 0 leaves no hits.
  if (auto prefix = folder_prefix(folder))
    std::erase_if(hits, [&](const Shot& s) { return !s.path.starts_with(*prefix); });
  std::stable_sort(hits.begin(), hits.end(), [](const Shot& a, const Shot& b) { return score_ranks_above(a.score, b.score); });
  const std::uint64_t count = top_k.value_or(default_text_search_count);
  if (hits.size() > count) hits.resize(static_cast<std::size_t>(count));
}

void append_hits(std::vector<Shot>& hits, std::vector<Shot> more) {
  hits.insert(hits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

asio::awaitable<Result<std::vector<Shot>>> text_search(const TextSearchServices& services, std::string query,
                                                       std::optional<std::uint64_t> top_k,
                                                       std::optional<std::string> folder) {
  // The steps below take `q` by reference, so it stays in this coroutine's frame until the search
  // ends.
  const ParsedQuery q = parse_query(std::move(query));
  auto embedding = embed_search_query(services, q);
  const std::optional<std::vector<float>> query_vector = co_await std::move(embedding);
  // Without a vector and without terms there is nothing to score by. With a vector alone the
  // search goes on, and passages come from meaning scores only.
  if (!query_vector && q.terms.empty()) co_return std::vector<Shot>{};

  auto finding_people = people_hits(services, q);
  std::vector<Shot> hits = co_await std::move(finding_people);
  auto naming_items = named_item_paths(services, q);
  const std::vector<std::string> item_paths = co_await std::move(naming_items);

  auto connecting = services.store->connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto finding_items = whole_item_hits(conn, item_paths);
  CO_TRY(std::vector<Shot> items, co_await std::move(finding_items));
  append_hits(hits, std::move(items));

  auto reading_tables = read_text_tables(services, conn);
  CO_TRY(TextTables tables, co_await std::move(reading_tables));
  auto scoring = meaning_scores(services, query_vector, tables);
  CO_TRY(std::vector<ScoredRow> semantic, co_await std::move(scoring));
  auto ranking = rank_passages(q, tables, std::move(semantic));
  const std::array<GroupMap, 3> groups = co_await std::move(ranking);
  auto finding_passages = passage_hits(conn, groups);
  CO_TRY(std::vector<Shot> passages, co_await std::move(finding_passages));
  append_hits(hits, std::move(passages));

  // Hits were added as people, whole items, then passages, and equal scores keep that order. Hits
  // for the same file from different steps are not merged.
  keep_best(hits, folder, top_k);
  co_return hits;
}

}  // namespace tovimar
