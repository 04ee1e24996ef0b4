/*
 * Builds the callbacks and pointers through which the search code reaches the store, the encoder,
 * the people and the places. Both service structs refer to the App without owning it, so it must
 * outlive them. The library search builds a fresh set of word-search services for each text query,
 * so both kinds of search share the same caches in the application's state.
 */
#include "app/search_services.hpp"

#include "app/app.hpp"
#include "app/services.hpp"
#include "embedder/e5.hpp"
#include "library/item_meta.hpp"
#include "library/store_access.hpp"
#include "analysis/textvec/textvec.hpp"
#include "search/people.hpp"
#include "search/vector_search.hpp"
#include "search/query_embedding.hpp"
#include "search/query_expansion.hpp"

namespace tovimar {

TextSearchServices text_search_services(App& app) {
  TextSearchServices s;
  s.store = &app.state().store;
  s.text_rows = &app.state().text_rows;
  s.state = &app.state().text_search;
  s.embed_query = [&app](const std::string& query) -> std::optional<std::vector<float>> {
    // The loaded pointer stays in a local, which keeps the encoder alive until embed_query
    // returns, even if the state gets another one meanwhile.
    auto encoder = app.state().text_encoder.load();
    return embed_query(encoder.get(), query);
  };
  s.text_vectors = [&app]() { return read_text_vectors(text_vector_services(app)); };
  s.item_titles = [] { return load_item_titles(); };
  s.people = [] {
    std::vector<NamedPerson> named;
    for (auto& person : read_registry().people) named.push_back({std::move(person.id), std::move(person.name)});
    return named;
  };
  s.places = [&app]() -> asio::awaitable<Result<std::vector<NamedPlace>>> {
    auto listing = located_items(app.state());
    CO_TRY(std::vector<PlaceRecord> records, co_await std::move(listing));
    std::vector<NamedPlace> named;
    for (auto& r : records)
      if (r.place) named.push_back({std::move(r.path), {r.place->city, r.place->region, r.place->country}});
    co_return named;
  };
  // Shots come out grouped in the order of `ids`, and an id without face rows adds nothing: for
  // {a, x, b} with x unknown, a's shots are followed by b's. A failure to load the rows fails the
  // whole call.
  s.person_clips = [&app](const std::vector<std::string>& ids) -> Result<std::vector<Shot>> {
    FaceRowMap rows = TRY(load_face_rows(app.state().store));
    std::vector<Shot> shots;
    for (const auto& id : ids) {
      auto it = rows.find(id);
      if (it == rows.end()) continue;
      for (auto& shot : person_clip_shots(std::move(it->second))) shots.push_back(std::move(shot));
    }
    return shots;
  };
  return s;
}

LibrarySearchServices library_search_services(App& app) {
  LibrarySearchServices s;
  s.expand = [](std::string query) { return script_to_shot_phrases(std::move(query)); };
  s.vector_search = [&app](std::string phrase, std::uint64_t top_k) {
    return vector_search(app.state().store, app.state().embedder, std::move(phrase), top_k, std::nullopt);
  };
  s.text_search = [&app](std::string query, std::uint64_t top_k) -> asio::awaitable<Result<std::vector<Shot>>> {
    // Lives in the coroutine's frame, so the services remain valid while text_search is suspended.
    const TextSearchServices services = text_search_services(app);
    auto searching = text_search(services, std::move(query), top_k, std::nullopt);
    auto hits = co_await std::move(searching);
    co_return hits;
  };
  return s;
}

}  // namespace tovimar
