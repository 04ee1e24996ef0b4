#pragma once
// An asynchronous lock with one holder: waiters suspend instead of blocking a
// thread, and are woken in the order they asked.
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio.hpp>

namespace tovimar {

namespace asio = boost::asio;

class AsyncMutex;

// Held lock; releases on destruction.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    if (this != &o) {
      release();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { release(); }
  void release();
  bool owns() const { return m_ != nullptr; }

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  asio::awaitable<AsyncLock> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(m_);
          if (!locked_) {
            locked_ = true;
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
    co_return AsyncLock(this);
  }

  // Blocks the calling thread (never call from a runtime thread).
  AsyncLock lock_blocking() {
    std::unique_lock l(m_);
    if (!locked_) {
      locked_ = true;
      return AsyncLock(this);
    }
    std::condition_variable cv;
    bool granted = false;
    waiters_.emplace_back([&] {
      std::lock_guard g(m_);
      granted = true;
      cv.notify_one();
    });
    cv.wait(l, [&] { return granted; });
    return AsyncLock(this);
  }

  bool try_lock_into(AsyncLock& out) {
    std::lock_guard l(m_);
    if (locked_) return false;
    locked_ = true;
    out = AsyncLock(this);
    return true;
  }

  bool is_locked() {
    std::lock_guard l(m_);
    return locked_;
  }

 private:
  friend class AsyncLock;
  void unlock() {
    std::move_only_function<void()> next;
    {
      std::lock_guard l(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // ownership passes to the next waiter
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

inline void AsyncLock::release() {
  if (m_) std::exchange(m_, nullptr)->unlock();
}

}  // namespace tovimar
