// The interface's search commands: `expand_query` turns a query or script into
// search phrases, `search` finds the moments nearest to one phrase, and
// `search_text` finds moments by what is said, captioned or written on screen
// and items by a person's, place's or title's name.
#include <cstdint>
#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "app/search_services.hpp"
#include "search/hit.hpp"
#include "search/query_expansion.hpp"
#include "search/vector_search.hpp"

namespace tovimar {

void register_search_commands(CommandTable& t) {
  t.add({"expand_query", {"script"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto script = ctx.arg<std::string>("script");
           auto expanding = script_to_shot_phrases(std::move(script));
           std::vector<std::string> phrases = co_await std::move(expanding);
           co_return json(phrases);
         }});

  t.add({"search", {"state", "query", "topK", "folder"}, Runs::task,
         [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto query = ctx.arg<std::string>("query");
           auto top_k = ctx.opt<std::uint64_t>("topK");
           auto folder = ctx.opt<std::string>("folder");
           auto searching = vector_search(ctx.state().store, ctx.state().embedder, std::move(query), top_k, std::move(folder));
           CO_TRY(std::vector<Shot> shots, co_await std::move(searching));
           co_return written_answer(write_shots_json(shots));
         }});

  t.add({"search_text", {"state", "query", "topK", "folder"}, Runs::task,
         [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto query = ctx.arg<std::string>("query");
           auto top_k = ctx.opt<std::uint64_t>("topK");
           auto folder = ctx.opt<std::string>("folder");
           const TextSearchServices services = text_search_services(ctx.app());
           auto searching = text_search(services, std::move(query), top_k, std::move(folder));
           CO_TRY(std::vector<Shot> shots, co_await std::move(searching));
           co_return written_answer(write_shots_json(shots));
         }});
}

}  // namespace tovimar
