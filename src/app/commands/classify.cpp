// The library's automatic descriptions: `analyze_item` answers what the side
// panel shows of one item, `classify` the scene folders, tags and colour groups
// of the whole library.
#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "classify/classification.hpp"
#include "classify/item_analysis.hpp"

namespace tovimar {

namespace {

ClassifySources classify_sources(AppState& state) {
  return ClassifySources{state.store, state.embedder, state.label_vectors, state.text_rows, state.classified_items};
}

}  // namespace

void register_classify_commands(CommandTable& t) {
  t.add({"analyze_item", {"state", "thumb", "file"}, Runs::task,
         [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto thumb = ctx.arg<std::string>("thumb");
           auto file = ctx.opt<std::string>("file");
           auto analysing = analyze_item(classify_sources(ctx.state()), std::move(thumb), std::move(file));
           CO_TRY(ItemAnalysis analysis, co_await std::move(analysing));
           co_return item_analysis_json(analysis);
         }});

  t.add({"classify", {"state"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto classifying = classify_library(classify_sources(ctx.state()));
           CO_TRY(Classification classification, co_await std::move(classifying));
           co_return classification_json(classification);
         }});
}

}  // namespace tovimar
