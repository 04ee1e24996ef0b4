// Commands of the model downloads.
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "inference/downloads.hpp"

namespace tovimar {

void register_models_commands(CommandTable& table) {
  table.add({"download_model", {"state", "id"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
               auto id = ctx.arg<std::string>("id");
               auto downloading = download_model_files(download_services(ctx.app()), id);
               // The command waits here for the whole download, so its answer marks the end. A
               // failure returns the error; success has no data to report and answers null.
               CO_TRY_STATUS(co_await std::move(downloading));
               co_return json(nullptr);
             }});
}

}  // namespace tovimar
