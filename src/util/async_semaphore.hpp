#pragma once
// A counting limit: `acquire` suspends a task (or `acquire_blocking` blocks a
// thread) until one of the permits is free; the permit goes back when the
// `Permit` is dropped. Waiters of both kinds are served in the order they asked,
// and a permit given back passes straight to the first waiter.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio.hpp>

namespace tovimar {

namespace asio = boost::asio;

class AsyncSemaphore;

// One held permit; given back on destruction.
class Permit {
 public:
  Permit() = default;
  explicit Permit(AsyncSemaphore* s) : s_(s) {}
  Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release();
  bool owns() const { return s_ != nullptr; }

 private:
  AsyncSemaphore* s_ = nullptr;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(int count) : free_(count) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<Permit> acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(m_);
          if (free_ > 0) {
            --free_;
            l.unlock();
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

  // Blocks the calling thread (never call from a runtime thread).
  Permit acquire_blocking() {
    std::unique_lock l(m_);
    if (free_ > 0) {
      --free_;
      return Permit(this);
    }
    std::condition_variable cv;
    bool granted = false;
    waiters_.emplace_back([&] {
      std::lock_guard g(m_);
      granted = true;
      cv.notify_one();
    });
    cv.wait(l, [&] { return granted; });
    return Permit(this);
  }

  // Permits free at this moment.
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
  if (s_) std::exchange(s_, nullptr)->give_back();
}

}  // namespace tovimar
