#pragma once
// An asynchronous lock with one holder: a semaphore of one permit, in the
// lock's words. Waiters suspend instead of blocking a thread, and are woken in
// the order they asked.
#include "util/async_semaphore.hpp"

namespace tovimar {

// A held lock; released on destruction.
using AsyncLock = Permit;

class AsyncMutex {
 public:
  asio::awaitable<AsyncLock> lock() { return one_.acquire(); }
  // Blocks the calling thread (never call from a runtime thread).
  AsyncLock lock_blocking() { return one_.acquire_blocking(); }

 private:
  AsyncSemaphore one_{1};
};

}  // namespace tovimar
