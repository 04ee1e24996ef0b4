#pragma once
// Blocking or CPU-heavy work runs on a separate pool and is awaited.
//
// g++ 12 destroys temporaries that live inside a co_await expression twice, so
// the task and the operation are named locals here, and callers should pass
// the callable as a named variable (std::move it in) rather than build it inside
// the co_await expression.
#include <type_traits>

#include <boost/asio.hpp>

namespace tovimar {

namespace asio = boost::asio;

// The process-wide blocking pool (made on first use).
asio::thread_pool& blocking_pool();

template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = [f = std::move(f)]() mutable -> asio::awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  };
  auto op = asio::co_spawn(blocking_pool().get_executor(), std::move(task), asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_await std::move(op);
  } else {
    R result = co_await std::move(op);
    co_return result;
  }
}

}  // namespace tovimar
