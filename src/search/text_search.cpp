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

bool time_before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// Distance from the passage's middle; a time that is not a number is farthest.
double distance_to(double t, double middle) {
  const double d = std::abs(t - middle);
  return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

enum class PassageKind { speech, caption, onscreen };

void add_passage_hits(const GroupMap& groups, PassageKind kind, const ItemFramesMap& items, std::vector<Shot>& hits) {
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
  if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
  return std::string(file);
}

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
  shot.thumb = frames[frames.size() / 2].second;
  shot.start = item.kind == "clip" ? 0.0 : frames.front().first;
  shot.end = last + 2.0;
  shot.score = 1.0f;
  shot.kind = item.kind;
  return shot;
}

Shot passage_hit(std::string_view prefix, const std::string& path, const std::string& name, const ItemFrames& item,
                 const TextPassage& passage) {
  const double middle = (passage.start + passage.end) * 0.5;
  std::size_t nearest = 0;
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

asio::awaitable<Result<std::vector<Shot>>> text_search(const TextSearchServices& services, std::string query,
                                                       std::optional<std::uint64_t> top_k,
                                                       std::optional<std::string> folder) {
  // 1. Normalise.
  const std::string q = normalize_text(query);
  const std::vector<std::string> terms = query_terms(q);
  const std::size_t q_chars = char_count(q);

  // 2. The query's sentence vector, off the runtime threads.
  std::optional<std::vector<float>> query_vector;
  if (services.embed_query) {
    auto embed = [&services, &query] { return services.embed_query(query); };
    try {
      query_vector = co_await run_blocking(embed);
    } catch (const std::exception&) {
      query_vector.reset();  // a failed embedding only means no scores by meaning
    }
  }
  if (!query_vector && terms.empty()) co_return std::vector<Shot>{};

  std::vector<Shot> hits;

  // 3. People named in the query.
  if (q_chars >= 2 && services.people && services.person_clips) {
    auto read_people = [&services, &q]() -> Result<std::vector<Shot>> {
      std::vector<std::string> ids;
      for (const auto& person : services.people())
        if (name_in_query(q, person.name)) ids.push_back(person.id);
      if (ids.empty()) return std::vector<Shot>{};
      return services.person_clips(ids);
    };
    auto people = co_await run_blocking(read_people);
    if (people) hits = std::move(*people);  // unreadable face rows: no person clips
  }

  // 4-6. Whole items: places named in the query, then titles that contain it.
  std::vector<std::string> item_paths;
  if (q_chars >= 2) {
    std::vector<NamedPlace> places;
    if (q_chars >= 3 && services.places) {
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
          if (contains_words(n, q)) {
            paths.push_back(place.path);
            break;
          }
        }
      }
      if (services.item_titles) {
        std::unordered_set<std::string> seen(paths.begin(), paths.end());
        for (const auto& [path, title] : services.item_titles())
          if (contains_normalized(q, title) && seen.insert(path).second) paths.push_back(path);
      }
      return paths;
    };
    item_paths = co_await run_blocking(read_items);
  }

  auto connecting = services.connect_store();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));

  // 7. Whole-item hits.
  if (!item_paths.empty()) {
    auto looking = library_rows_for_paths(conn, item_paths);
    CO_TRY(ItemFramesMap items, co_await std::move(looking));
    for (const auto& path : item_paths) {
      auto it = items.find(path);
      if (it == items.end() || it->second.frames.empty()) continue;
      hits.push_back(whole_item_hit(path, it->second));
    }
  }

  // 8. Text rows.
  TextSearchState& state = *services.state;
  auto reading_speech = cached_speech_rows(*services.text_rows, conn);
  CO_TRY(TextRows speech, co_await std::move(reading_speech));
  auto reading_captions = cached_caption_rows(*services.text_rows, conn);
  CO_TRY(TextRows captions, co_await std::move(reading_captions));
  auto reading_ocr = cached_ocr_rows(*services.text_rows, conn);
  CO_TRY(TextRows onscreen, co_await std::move(reading_ocr));

  // 9. Scores by meaning, calibrated over transcripts and captions together.
  std::vector<float> semantic;
  if (query_vector) {
    auto reading_vectors = services.text_vectors();
    CO_TRY(std::shared_ptr<const TextVectorMap> vectors, co_await std::move(reading_vectors));
    auto score = [&] {
      auto keyed = state.keyed_vectors.get(vectors);
      return calibrate_scores(semantic_scores(*query_vector, *keyed, *speech, *captions));
    };
    semantic = co_await run_blocking(score);
  }
  const std::span<const float> all_semantic(semantic);
  const auto speech_semantic = all_semantic.subspan(0, std::min(speech->size(), all_semantic.size()));
  const auto caption_semantic = all_semantic.subspan(speech_semantic.size());

  // 10. Ranking.
  auto rank = [&] {
    const PreparedTerms prepared = prepare_terms(terms, q);
    const PreparedTerms prepared_ocr = prepare_terms(ocr_terms(terms), q);
    return std::array<GroupMap, 3>{rank_speech_rows(prepared, *speech, speech_semantic),
                                   rank_caption_rows(prepared, *captions, caption_semantic),
                                   rank_ocr_rows(prepared_ocr, *onscreen)};
  };
  std::array<GroupMap, 3> groups = co_await run_blocking(rank);

  // 11. Passage hits.
  if (!groups[0].empty() || !groups[1].empty() || !groups[2].empty()) {
    std::vector<std::string> paths;
    for (const auto& g : groups)
      for (const auto& entry : g.groups) paths.push_back(entry.first);
    auto looking = library_rows_for_paths(conn, std::move(paths));
    CO_TRY(ItemFramesMap items, co_await std::move(looking));
    add_passage_hits(groups[0], PassageKind::speech, items, hits);
    add_passage_hits(groups[1], PassageKind::caption, items, hits);
    add_passage_hits(groups[2], PassageKind::onscreen, items, hits);
  }

  // 12-14. Folder, order, count.
  if (auto prefix = folder_prefix(folder))
    std::erase_if(hits, [&](const Shot& s) { return !s.path.starts_with(*prefix); });
  std::stable_sort(hits.begin(), hits.end(), [](const Shot& a, const Shot& b) { return score_ranks_above(a.score, b.score); });
  const std::uint64_t count = top_k.value_or(default_text_search_count);
  if (hits.size() > count) hits.resize(static_cast<std::size_t>(count));
  co_return hits;
}

}  // namespace tovimar
