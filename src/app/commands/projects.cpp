// The editor's project commands over the project store.
#include "app/dispatcher.hpp"
#include "editing/project_store.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

using Reply = asio::awaitable<Result<json>>;

}  // namespace

void register_project_commands(CommandTable& t) {
  t.add({"list_projects", {}, Runs::main, [](CommandContext&) -> Reply {
           auto work = [] { return list_project_summaries(); };
           auto list = co_await run_blocking(work);
           // Starts as an array so that having no projects answers [] rather than null.
           json out = json::array();
           for (const auto& s : list) out.push_back(summary_json(s));
           co_return out;
         }});
  t.add({"save_project", {"input"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto input = ctx.arg<SaveProjectInput>("input");
           // Capturing `input` by reference works because it lives in the coroutine frame, which
           // stays suspended until run_blocking has finished. The call must therefore be awaited
           // before the body returns.
           auto work = [&input] { return write_project(input); };
           auto saved = co_await run_blocking(work);
           if (!saved) co_return fail(saved.error());
           co_return summary_json(*saved);
         }});
  t.add({"load_project", {"id"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto id = ctx.arg<std::string>("id");
           auto work = [&id] { return load_project_by_id(id); };
           auto p = co_await run_blocking(work);
           // A project that cannot be loaded is answered with null, not with an error, so the
           // interface has to check for null. Saving and deleting do report their errors.
           co_return p ? project_json(*p) : json(nullptr);
         }});
  t.add({"delete_project", {"id"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto id = ctx.arg<std::string>("id");
           auto work = [&id] { return delete_project_file(id); };
           auto done = co_await run_blocking(work);
           if (!done) co_return fail(done.error());
           // Null here means success; a failed deletion has already returned above.
           co_return json(nullptr);
         }});
}

}  // namespace tovimar
