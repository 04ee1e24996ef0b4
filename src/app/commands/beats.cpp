// The beat grid of a file's audio, for the editor's snapping.
#include "app/dispatcher.hpp"
#include "cliptools/beats.hpp"
#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"

namespace tovimar {

void register_beat_commands(CommandTable& t) {
  t.add({"detect_beats", {"path"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto path = ctx.arg<std::string>("path");
           auto analyse = [path]() -> Result<json> {
             auto grid = TRY(detect_beats(path, cache_dir()));
             return json::parse(beat_grid_text(grid));
           };
           co_return co_await run_blocking(analyse);
         }});
}

}  // namespace tovimar
