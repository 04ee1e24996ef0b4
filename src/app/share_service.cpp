/*
 * Connects the sharing server to the application by filling a set of values and callbacks that the
 * server then owns. A guest's search goes through the library search, and its result comes back as
 * plain hits or as an API error. Folders, the helper command and the sandbox state are passed as
 * functions, so they are looked up when the server asks.
 */
#include "app/share_service.hpp"

#include "api/error.hpp"
#include "app/app.hpp"
#include "app/run.hpp"
#include "build_config.hpp"
#include "library/served_files.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "app/search_services.hpp"
#include "search/library_search.hpp"
#include "search/query_expansion.hpp"

// g++ 12 misreads the coroutine frame's sized delete as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovimar {

namespace {

// The library search (pictures and words) for a guest. The query is split
// locally: a guest's words never go to the user's chat endpoint.
asio::awaitable<std::expected<std::vector<Shot>, ApiError>> share_library_search(App& app, std::string query,
                                                                                  std::size_t limit) {
  LibrarySearchServices services = library_search_services(app);
  services.expand = [](std::string text) -> asio::awaitable<std::vector<std::string>> {
    co_return local_shot_phrases(text);
  };
  auto searching = library_search(services, std::move(query), limit);
  auto found = co_await std::move(searching);
  if (!found) {
    // A query the search rejects becomes a bad request with its message, while other failures go
    // through the internal error mapping.
    if (found.error().bad_query()) co_return std::unexpected(api::api_bad_request(found.error().message));
    co_return std::unexpected(api::map_internal_error(std::move(found.error().message)));
  }
  co_return std::move(found->hits);
}

}  // namespace

std::unique_ptr<share::ShareServer> make_share_server(App& app) {
  share::ShareServices env;
  env.executor = app.executor();
  env.data_dir = [] { return data_dir(); };
  env.cache_dir = [] { return cache_dir(); };
  env.version = std::string(build::version);
  // The callback holds a reference, so app must outlive the server.
  env.search = [&app](std::string query, std::size_t limit) {
    return share_library_search(app, std::move(query), limit);
  };
  env.ffmpeg = [] { return helper_command("ffmpeg"); };
  env.sandboxed = [] { return is_sandboxed(); };
  // Both scope callbacks share this one object and keep it alive. Thumbnails may also come from
  // the cache, media only from the sources.
  auto served = std::make_shared<ServedFiles>();
  env.media_scope = [served](const std::filesystem::path& p) { return served->in_sources(p); };
  env.thumb_scope = [served](const std::filesystem::path& p) { return served->in_sources_or_cache(p); };
  return std::make_unique<share::ShareServer>(std::move(env));
}

}  // namespace tovimar
