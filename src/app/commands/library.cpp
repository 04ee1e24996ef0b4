// Commands of the library: its source folders (choose, scan, index, load,
// remove), single items (remove, trash, recording date) and what the grid
// shows of indexed files (covers, frames).
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "index/add_folder.hpp"
#include "index/indexing.hpp"
#include "library/model.hpp"
#include "index/purge.hpp"
#include "library/sources.hpp"
#include "library/store_access.hpp"
#include "library/covers.hpp"
#include "library/item_frames.hpp"
#include "library/items.hpp"
#include "media/recorded_date.hpp"
#include "index/scan.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

using Reply = asio::awaitable<Result<json>>;
using FolderOperation = asio::awaitable<Result<LibrarySummary>> (*)(IndexServices, std::string);

// Shared body of index_source and remove_source, which differ only in the operation they pass. An
// error from the operation ends the command at CO_TRY; otherwise the summary becomes the answer.
Reply answer_summary(CommandContext& ctx, FolderOperation operation) {
  auto root = ctx.arg<std::string>("root");
  auto running = operation(index_services(ctx.app()), std::move(root));
  CO_TRY(LibrarySummary summary, co_await std::move(running));
  co_return written_answer(write_library_summary_json(summary));
}

// The blocking work borrows emit and root from this coroutine's frame, so it must be awaited
// before the function returns. The probe cache belongs to the shared state instead, so what one
// scan finds stays there for later scans.
Reply scan_library_command(CommandContext& ctx) {
  auto root = ctx.arg<std::string>("root");
  EventSink emit = ctx.app().event_sink();
  ProbeCache& probes = ctx.state().probes;
  auto work = [&emit, &probes, &root] { return scan_folder(emit, probes, root); };
  CO_TRY(std::vector<MediaItem> items, co_await run_blocking(work));
  co_return written_answer(json_array_text(items, write_media_items_json));
}

// The window's "import folder" and its re-sync of a changed source: the
// library's one add-folder operation, answered with the library's size.
Reply add_folder_command(CommandContext& ctx) {
  auto root = ctx.arg<std::string>("root");
  auto adding = add_folder(index_services(ctx.app()), std::move(root));
  CO_TRY(AddedFolder added, co_await std::move(adding));
  // Just the counts go out, in the same form that index_source and remove_source answer.
  co_return written_answer(write_library_summary_json(added.counts));
}

// The folder choice is a plain call that returns the result, so it goes through run_blocking and
// does not hold up a runtime thread while the user decides. No choice is answered as null, not as
// an error.
Reply pick_folder_command(CommandContext& ctx) {
  Shell& shell = ctx.app().shell();
  auto work = [&shell] { return shell.pick_folder(); };
  auto folder = co_await run_blocking(work);
  co_return folder ? json(*folder) : json(nullptr);
}

// Keeps two cases apart: a count that fails is answered as an error, while an empty optional,
// meaning there are no counts to show, is answered as null.
Reply load_library_command(CommandContext& ctx) {
  auto counting = current_library_counts(ctx.app().state());
  CO_TRY(std::optional<LibrarySummary> counts, co_await std::move(counting));
  co_return counts ? written_answer(write_library_summary_json(*counts)) : json(nullptr);
}

// The store connection is awaited before the blocking work, because the plain lambda cannot
// co_await. If connecting fails, the command ends there and no item has been touched. A missing
// `exclude` counts as false.
Reply remove_items_command(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  const bool exclude = ctx.opt<bool>("exclude").value_or(false);
  App& app = ctx.app();
  CO_TRY(StoreConnection conn, co_await app.state().store.connect());
  // The source list is loaded inside the work, so its file access also stays off the runtime
  // threads.
  auto work = [&] { return remove_items(conn, paths, exclude, load_sources()); };
  CO_TRY(LibrarySummary summary, co_await run_blocking(work));
  co_return written_answer(write_library_summary_json(summary));
}

// Follows the same order as remove_items_command: a store that cannot be opened ends the command
// before trash_items is given a path.
Reply trash_items_command(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  App& app = ctx.app();
  CO_TRY(StoreConnection conn, co_await app.state().store.connect());
  auto work = [&] { return trash_items(conn, paths, load_sources()); };
  CO_TRY(TrashOutcome outcome, co_await run_blocking(work));
  co_return written_answer(write_trash_result_json(outcome));
}

Reply recorded_date_command(CommandContext& ctx) {
  auto path = ctx.arg<std::string>("path");
  auto kind = ctx.arg<std::string>("kind");
  auto work = [&] { return recorded_date(path, kind); };
  // There is no error branch here: whatever recorded_date returns is handed straight to the
  // writer.
  auto date = co_await run_blocking(work);
  co_return written_answer(write_recorded_date_json(date));
}

// Connecting comes first on every call, even when the cached choice could still serve. The cache
// is borrowed from the shared state and so outlives the command.
Reply best_covers_command(CommandContext& ctx) {
  App& app = ctx.app();
  CO_TRY(StoreConnection conn, co_await app.state().store.connect());
  CoverCache& cache = app.state().covers;
  auto work = [&] { return best_covers(conn, cache); };
  CO_TRY(auto covers, co_await run_blocking(work));
  co_return covers_json(*covers);
}

// The frames are read in blocking work that borrows conn and path from this frame, so both stay
// valid until the awaited result is back.
Reply get_frames_command(CommandContext& ctx) {
  auto path = ctx.arg<std::string>("path");
  App& app = ctx.app();
  CO_TRY(StoreConnection conn, co_await app.state().store.connect());
  auto work = [&] { return item_frames(conn, path); };
  CO_TRY(auto frames, co_await run_blocking(work));
  co_return frames_json(frames);
}

}  // namespace

// Apart from `state`, the names listed with a command are the keys its handler reads through
// ctx.arg or ctx.opt, so renaming one means changing both places.
void register_library_commands(CommandTable& t) {
  t.add({"index_source", {"state", "root"}, Runs::task,
         [](CommandContext& ctx) {
           // This lambda must stay free of captures, since answer_summary takes a plain function
           // pointer and a capturing lambda does not convert to one.
           return answer_summary(ctx, [](IndexServices services, std::string root) {
             return index_folder(std::move(services), std::move(root));
           });
         }});
  t.add({"remove_source", {"state", "root"}, Runs::task,
         [](CommandContext& ctx) { return answer_summary(ctx, purge_source); }});
  t.add({"scan_library", {"root"}, Runs::task, scan_library_command});
  t.add({"add_folder", {"state", "root"}, Runs::task, add_folder_command});
  t.add({"pick_folder", {}, Runs::task, pick_folder_command});
  t.add({"load_library", {"state"}, Runs::task, load_library_command});
  t.add({"remove_items", {"state", "paths", "exclude"}, Runs::task, remove_items_command});
  t.add({"trash_items", {"state", "paths"}, Runs::task, trash_items_command});
  t.add({"recorded_date", {"path", "kind"}, Runs::task, recorded_date_command});
  t.add({"best_covers", {"state"}, Runs::task, best_covers_command});
  t.add({"get_frames", {"state", "path"}, Runs::task, get_frames_command});
}

}  // namespace tovimar
