// The asynchronous runtime's threads and its orderly end.
#include <algorithm>

#include "app/app.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "util/blocking.hpp"

namespace tovimar {

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  guard_.emplace(io_->get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      set_current_thread_name("runtime-worker");
      io_->run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (!io_) return;
  guard_.reset();
  io_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (!wait_for_blocking_work(std::chrono::seconds(60))) {
    // Work that never ends still holds this executor: leave it alive rather than
    // let that work touch freed memory when it finally finishes.
    log_warn("tovimar_lib::app", "blocking work still running at shutdown; its executor is left alive");
    static_cast<void>(io_.release());
  }
}

}  // namespace tovimar
