// Commands of the media scan: the folders left half-imported.
#include "app/dispatcher.hpp"
#include "library/pending_imports.hpp"

namespace tovimar {

void register_scan_commands(CommandTable& t) {
  t.add({"pending_imports", {}, Runs::main, [](CommandContext&) -> asio::awaitable<Result<json>> {
           co_return pending_imports_list();
         }});
}

}  // namespace tovimar
