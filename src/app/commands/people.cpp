// The people panel's commands: `list_people` lists the people found in the
// footage, `rename_person` names one (a name another person carries folds the
// two into one), and `person_clips` answers one person's clips as hits.
#include <string>

#include "analysis/faces/rename.hpp"
#include "app/dispatcher.hpp"
#include "search/people.hpp"
#include "search/hit.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

asio::awaitable<Result<json>> people_list(AppState& state) {
  auto summarizing = people_summary(state.store);
  CO_TRY(auto entries, co_await std::move(summarizing));
  co_return people_list_json(entries);
}

}  // namespace

void register_people_commands(CommandTable& t) {
  t.add({"list_people", {"state"}, Runs::task,
         [](CommandContext& ctx) -> asio::awaitable<Result<json>> { return people_list(ctx.state()); }});

  t.add({"rename_person", {"state", "id", "name"}, Runs::task,
         [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto id = ctx.arg<std::string>("id");
           auto name = ctx.arg<std::string>("name");
           AppState& state = ctx.state();
           auto renaming = [&state, id = std::move(id), name = std::move(name)] {
             return rename_person(state.people, state.store, id, name);
           };
           CO_TRY_STATUS(co_await run_blocking(renaming));
           auto listing = people_list(state);
           co_return co_await std::move(listing);
         }});

  t.add({"person_clips", {"state", "id"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto id = ctx.arg<std::string>("id");
           auto reading = clips_of_person(ctx.state().store, std::move(id));
           CO_TRY(std::vector<Shot> shots, co_await std::move(reading));
           co_return written_answer(write_shots_json(shots));
         }});
}

}  // namespace tovimar
