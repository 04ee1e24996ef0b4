#include "app/share_service.hpp"

#include "api/error.hpp"
#include "app/app.hpp"
#include "app/run.hpp"
#include "build_config.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "search/vector_search.hpp"

// g++ 12 misreads the coroutine frame's sized delete as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovimar {

namespace {

// A guest's query is searched as typed: it never goes to the user's chat endpoint.
asio::awaitable<std::expected<std::vector<Shot>, ApiError>> share_library_search(App& app, std::string query,
                                                                                  std::size_t limit) {
  auto searching = vector_search(app, std::move(query), limit, std::nullopt);
  auto shots = co_await std::move(searching);
  if (!shots) co_return std::unexpected(api::map_internal_error(std::move(shots.error())));
  co_return std::move(*shots);
}

}  // namespace

std::unique_ptr<share::ShareServer> make_share_server(App& app) {
  share::ShareEnv env;
  env.executor = app.executor();
  env.data_dir = [] { return data_dir(); };
  env.cache_dir = [] { return cache_dir(); };
  env.version = std::string(build::version);
  env.search = [&app](std::string query, std::size_t limit) {
    return share_library_search(app, std::move(query), limit);
  };
  env.ffmpeg = [] { return helper_command("ffmpeg"); };
  env.sandboxed = [] { return is_sandboxed(); };
  return std::make_unique<share::ShareServer>(std::move(env));
}

}  // namespace tovimar
