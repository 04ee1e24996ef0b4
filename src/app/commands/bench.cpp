#include <cstdlib>
#include <vector>

#include "app/dispatcher.hpp"
#include "embedder/embedder.hpp"
#include "inference/machine_bench.hpp"
#include "library/model.hpp"

namespace tovimar {

void register_bench_commands(CommandTable& table) {
  table.add({"benchmark_machine", {"state"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
               // Measures on this worker thread without yielding, as the answer's timing expects.
               // One zero image through the configured model's image tower, when it loads.
               std::function<Status()> one_frame;
               std::vector<float> zeros;
               auto embedder = ensure_embedder(ctx.state().embedder);
               if (embedder) {
                 const std::size_t s = (*embedder)->config.image_size;
                 zeros.assign(3 * s * s, 0.0f);
                 one_frame = [&]() -> Status {
                   TRY(embed_pixels(**embedder, zeros));
                   return {};
                 };
               }
               double frame_ms = measure_frame_ms(one_frame);
               co_return bench_answer(frame_ms, read_system_figures(), std::getenv("TOVIMAR_DEMO") != nullptr,
                                      ctx.state().catalog);
             }});
}

}  // namespace tovimar
