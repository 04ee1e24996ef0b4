// Commands of the library index: indexing a folder and removing one.
#include "app/dispatcher.hpp"
#include "index/indexing.hpp"
#include "index/purge.hpp"

namespace tovimar {

namespace {

using FolderOperation = asio::awaitable<Result<IndexCounts>> (*)(App&, std::string);

// Runs the operation on the `root` argument and answers the library's totals.
asio::awaitable<Result<json>> answer_counts(CommandContext& ctx, FolderOperation operation) {
  auto root = ctx.arg<std::string>("root");
  App& app = ctx.app();
  auto result = co_await operation(app, std::move(root));
  if (!result) co_return fail(result.error());
  co_return json{{"videos", result->videos}, {"frames", result->frames}};
}

}  // namespace

void register_index_commands(CommandTable& t) {
  t.add({"index_source", {"state", "root"}, Runs::task,
         [](CommandContext& ctx) { return answer_counts(ctx, index_folder); }});
  t.add({"remove_source", {"state", "root"}, Runs::task,
         [](CommandContext& ctx) { return answer_counts(ctx, purge_source); }});
}

}  // namespace tovimar
