// Commands over the small state files: settings, the interface's session, item
// metadata, the source list, and the derived-data cache.
#include "app/cache.hpp"
#include "app/dispatcher.hpp"
#include "library/item_meta.hpp"
#include "library/sources.hpp"
#include "library/session.hpp"
#include "library/settings.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

using Reply = asio::awaitable<Result<json>>;

// Turns the outcome of a write into an answer: null for success, the error otherwise.
Result<json> null_or_error(const Status& s) {
  if (!s) return fail(s.error());
  return json(nullptr);
}

}  // namespace

void register_state_commands(CommandTable& t) {
  t.add({"get_settings", {}, Runs::main, [](CommandContext&) -> Reply {
           co_return settings_json(load_settings());
         }});
  t.add({"save_settings", {"settings"}, Runs::main, [](CommandContext& ctx) -> Reply {
           // The settings are converted as a whole before anything is saved, so a value that
           // cannot be read leaves the file as it was.
           auto settings = ctx.arg<Settings>("settings");
           co_return null_or_error(save_settings(settings));
         }});

  t.add({"save_session", {"sources", "items"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto sources = ctx.arg<std::vector<std::string>>("sources");
           // The items are taken as raw JSON; their shape is not checked here, and load_session
           // hands back what the session file holds.
           auto items = ctx.arg<json>("items");
           co_return null_or_error(save_session_file(sources, items));
         }});
  t.add({"load_session", {}, Runs::main, [](CommandContext&) -> Reply {
           auto session = load_session_file();
           // Null tells the interface that no session could be loaded, which differs from a
           // session whose lists are empty.
           if (!session) co_return json(nullptr);
           co_return json{{"sources", session->sources}, {"items", session->items}};
         }});

  t.add({"cache_info", {}, Runs::main, [](CommandContext&) -> Reply {
           // The figures are gathered through run_blocking, so the coroutine is suspended rather
           // than blocking its thread meanwhile.
           auto work = [] { return cache_figures(); };
           co_return cache_figures_json(co_await run_blocking(work));
         }});
  t.add({"clear_cache", {"state"}, Runs::main, [](CommandContext& ctx) -> Reply {
           AppState& state = ctx.state();
           // An indexing run writes into the folders being cleared: wait for it to end.
           auto lock = co_await state.index_lock.lock();
           // `lock` stays in the coroutine frame until the body returns, so it is held for the
           // whole clearing and no run that takes the same lock can start in between.
           auto work = [&state] { return clear_cache(state); };
           co_return json(co_await run_blocking(work));
         }});

  t.add({"list_sources", {}, Runs::main, [](CommandContext&) -> Reply { co_return json(load_sources()); }});

  t.add({"get_item_meta", {"path"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto path = ctx.arg<std::string>("path");
           auto map = read_item_meta();
           // A path with no entry answers the default metadata, so the interface gets the same
           // shape for every item.
           auto it = map.find(path);
           co_return item_meta_json(it == map.end() ? ItemMeta{} : it->second);
         }});
  t.add({"set_item_meta", {"path", "tags", "rating"}, Runs::main, [](CommandContext& ctx) -> Reply {
           // The path, tags and rating are all read first, so a bad rating does not leave the tags
           // changed on their own.
           auto path = ctx.arg<std::string>("path");
           auto tags = ctx.arg<std::vector<std::string>>("tags");
           auto rating = ctx.arg<std::uint8_t>("rating");
           co_return null_or_error(set_item_meta(path, tags, rating));
         }});
  t.add({"set_item_title", {"path", "title"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto path = ctx.arg<std::string>("path");
           auto title = ctx.arg<std::string>("title");
           co_return null_or_error(set_item_title(path, title));
         }});
  t.add({"list_item_titles", {}, Runs::main, [](CommandContext&) -> Reply {
           // Starts as an object so that having no titles answers {} rather than null. The paths
           // are the keys.
           json out = json::object();
           for (auto& [path, title] : load_item_titles()) out[path] = title;
           co_return out;
         }});
}

}  // namespace tovimar
