#include "app/search_services.hpp"

#include "app/app.hpp"
#include "app/services.hpp"
#include "embedder/e5.hpp"
#include "library/item_meta.hpp"
#include "library/store_access.hpp"
#include "analysis/textvec/textvec.hpp"
#include "search/vector_search.hpp"
#include "search/query_embedding.hpp"
#include "search/query_expansion.hpp"

namespace tovimar {

TextSearchServices text_search_services(App& app) {
  TextSearchServices s;
  s.connect_store = [&app]() { return connect_store(app.state().store); };
  s.text_rows = &app.state().text_rows;
  s.state = &app.state().text_search;
  s.embed_query = [&app](const std::string& query) -> std::optional<std::vector<float>> {
    auto encoder = app.state().text_encoder.load();
    return embed_query(encoder.get(), query);
  };
  s.text_vectors = [&app]() { return read_text_vectors(text_vector_services(app)); };
  s.item_titles = [] { return load_item_titles(); };
  return s;
}

LibrarySearchServices library_search_services(App& app) {
  LibrarySearchServices s;
  s.expand = [](std::string query) { return script_to_shot_phrases(std::move(query)); };
  s.vector_search = [&app](std::string phrase, std::uint64_t top_k) {
    return vector_search(app.state().store, app.state().embedder, std::move(phrase), top_k, std::nullopt);
  };
  s.text_search = [&app](std::string query, std::uint64_t top_k) -> asio::awaitable<Result<std::vector<Shot>>> {
    const TextSearchServices services = text_search_services(app);
    auto searching = text_search(services, std::move(query), top_k, std::nullopt);
    auto hits = co_await std::move(searching);
    co_return hits;
  };
  return s;
}

}  // namespace tovimar
