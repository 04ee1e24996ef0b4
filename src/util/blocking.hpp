#pragma once
// Blocking or CPU-heavy work runs on a separate pool and is awaited.
#include <type_traits>

#include <boost/asio.hpp>

namespace tovimar {

namespace asio = boost::asio;

// The process-wide blocking pool (made on first use).
asio::thread_pool& blocking_pool();

template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(),
      [f = std::move(f)]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      asio::use_awaitable);
}

}  // namespace tovimar
