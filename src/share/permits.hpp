/*
 * Hands out permits as move-only objects that give themselves back when destroyed. acquire takes a
 * free permit or queues the coroutine's handler; Permit::release goes through give_back, which
 * wakes the first waiter or raises the free count. One mutex guards the count and the queue. A
 * Permit keeps a plain pointer, so its Permits must outlive it.
 */
#pragma once
// A counting limit for tasks: `acquire` suspends until one of the permits is
// free; the permit returns when the answer is dropped. Waiters are served in order.
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio.hpp>

namespace tovimar::share {

namespace asio = boost::asio;

class Permits;

class Permit {
 public:
  Permit() = default;
  explicit Permit(Permits* p) : p_(p) {}
  Permit(Permit&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release();

 private:
  Permits* p_ = nullptr;
};

class Permits {
 public:
  explicit Permits(int count) : free_(count) {}

  asio::awaitable<Permit> acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(m_);
          if (free_ > 0) {
            --free_;
            l.unlock();
            // The handler is posted to its own executor, so the coroutine does not resume inside
            // this call.
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.emplace_back([h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
    co_return Permit(this);
  }

  int available() {
    std::lock_guard l(m_);
    return free_;
  }

 private:
  friend class Permit;
  void give_back() {
    std::move_only_function<void()> next;
    {
      std::lock_guard l(m_);
      if (waiters_.empty()) {
        // The count rises only when nobody waits; otherwise it stays at 0 and a newcomer cannot
        // overtake the queue.
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // the permit passes to the next waiter
  }

  std::mutex m_;
  int free_;
  std::deque<std::move_only_function<void()>> waiters_;
};

inline void Permit::release() {
  if (p_) std::exchange(p_, nullptr)->give_back();
}

}  // namespace tovimar::share
