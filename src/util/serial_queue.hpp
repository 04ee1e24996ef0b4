#pragma once
// Runs asynchronous jobs one after another, in the order they were queued,
// each to its end (including its waits) before the next starts.
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio.hpp>

namespace tovimar {

namespace asio = boost::asio;

class SerialQueue {
 public:
  using Job = std::function<asio::awaitable<void>()>;

  explicit SerialQueue(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void push(Job job) {
    {
      std::lock_guard l(m_);
      jobs_.push_back(std::move(job));
      if (draining_) return;
      draining_ = true;
    }
    asio::co_spawn(ex_, drain(), asio::detached);
  }

 private:
  asio::awaitable<void> drain() {
    for (;;) {
      Job job;
      {
        std::lock_guard l(m_);
        if (jobs_.empty()) {
          draining_ = false;
          co_return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      co_await job();  // jobs catch their own exceptions
    }
  }

  asio::any_io_executor ex_;
  std::mutex m_;
  std::deque<Job> jobs_;
  bool draining_ = false;
};

}  // namespace tovimar
