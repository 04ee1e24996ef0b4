// Word search for the interface: `search_text` finds moments by what is said,
// captioned or written on screen, and items by a person's, place's or title's name.
#include <cstdint>
#include <optional>
#include <string>

#include "api/draft.hpp"
#include "app/dispatcher.hpp"
#include "app/search_services.hpp"

namespace tovimar {

void register_text_search_commands(CommandTable& t) {
  t.add({"search_text", {"state", "query", "topK", "folder"}, Runs::task,
         [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto query = ctx.arg<std::string>("query");
           auto top_k = ctx.opt<std::uint64_t>("topK");
           auto folder = ctx.opt<std::string>("folder");
           const TextSearchServices services = text_search_services(ctx.app());
           auto searching = text_search(services, std::move(query), top_k, std::move(folder));
           CO_TRY(std::vector<Shot> shots, co_await std::move(searching));
           co_return api::shots_to_json(shots);
         }});
}

}  // namespace tovimar
