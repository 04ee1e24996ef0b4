/*
 * Holds what the analysis passes share: the wrapping of a pass body into the callbacks a
 * PassScheduler stores, and helpers for stale rows, table upkeep, thread counts and timing. A
 * wrapped run builds its services, awaits the body and turns an error status into a warning and
 * the optional failure hook.
 */
#include "analysis/pass_run.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "log/log.hpp"
#include "util/blocking.hpp"
#include "util/cpu_budget.hpp"

namespace tovimar {

void register_pass(PassScheduler& scheduler, AnalysisPassDefinition definition, PassServicesOf services_of) {
  // Shared, because the run is a std::function that is copied for each start, and each copy needs
  // the definition while its coroutine runs.
  auto def = std::make_shared<const AnalysisPassDefinition>(std::move(definition));
  PassRun run = [def, services_of]() -> boost::asio::awaitable<void> {
    PassServices services = services_of();
    auto running = def->run(services);
    Status outcome = co_await std::move(running);
    if (outcome) co_return;
    log_warn(def->log_target, "{}", fmt::format(fmt::runtime(def->failure_message), outcome.error()));
    if (def->on_failure) def->on_failure(services);
  };
  PassIdle when_idle = nullptr;
  // Captures the scheduler by reference, so the scheduler must outlive its passes' tasks.
  if (def->feeds_text_vectors) when_idle = [&scheduler] { scheduler.start(AnalysisPass::text_vectors); };
  scheduler.plug(def->pass, std::move(run), std::move(when_idle));
}

bool mtime_differs(double library_mtime, double recorded_mtime) {
  return std::abs(library_mtime - recorded_mtime) > 0.5;
}

std::size_t delete_keys_in_chunks(Table& table, const std::string& column, const std::vector<std::string>& keys) {
  std::size_t statements = 0;
  // 450 keys make three statements, of 200, 200 and 50 keys; no keys make none.
  for (std::size_t at = 0; at < keys.size(); at += stale_rows_per_delete) {
    const auto end = std::min(keys.size(), at + stale_rows_per_delete);
    std::vector<std::string> chunk(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                   keys.begin() + static_cast<std::ptrdiff_t>(end));
    (void)table.delete_rows(where_in(column, chunk));
    ++statements;
  }
  return statements;
}

boost::asio::awaitable<void> optimize_quietly(Table table) {
  // The reference stays valid because `table` lives in this coroutine's frame until the await
  // ends.
  auto optimizing = [&table] { (void)table.optimize(); };
  co_await run_blocking(optimizing);
}

unsigned helper_thread_count(unsigned hardware_threads) {
  if (hardware_threads == 0) return 2;
  // 2 cores give 2 threads, 12 give 6 and 32 give 8.
  return std::clamp(hardware_threads / 2, 2u, 8u);
}

unsigned helper_thread_count() { return helper_thread_count(usable_cores()); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tovimar
