#pragma once
// The services of word search and of the servers' library search, built from
// the application: what the `search_text` command, the local API's search route
// and the sharing server's search route hand to search/.
#include "search/library_search.hpp"
#include "search/text_search.hpp"

namespace tovimar {

class App;

// Store, text-row caches, E5 query embedding, stored text embeddings, item
// titles, people, the located items' place names.
TextSearchServices text_search_services(App& app);

// Query expansion, picture search and word search over the whole library.
LibrarySearchServices library_search_services(App& app);

}  // namespace tovimar
