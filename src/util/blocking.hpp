#pragma once
// Blocking or CPU-heavy work runs on a separate pool and is awaited.
//
// g++ 12 destroys temporaries that live inside a co_await expression twice. So
// run_blocking takes the callable only as a named variable (an lvalue) and moves
// it onto the pool itself; a lambda written inside the call does not compile:
//
//   auto work = [&] { return read_rows(table); };
//   auto rows = co_await run_blocking(work);   // `work` is moved from
//
// Inside, the operation is a named local for the same reason.
//
// Every piece of blocking work is counted from the moment it is handed to the
// pool until its result has been posted back to the awaiting executor and the
// callable is gone. A runtime that shuts down waits for that count to reach zero
// (wait_for_blocking_work) before it destroys its executor, so no pool thread
// ever touches an executor or application state that has gone.
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>

namespace tovimar {

namespace asio = boost::asio;

// The process-wide blocking pool (made on first use).
asio::thread_pool& blocking_pool();

namespace blocking_detail {
void started();
void finished();
}  // namespace blocking_detail

// Waits until no blocking work is in flight; false when the limit passed first.
bool wait_for_blocking_work(std::chrono::milliseconds limit);

// A temporary callable (or one passed with std::move) would be a temporary of the
// caller's co_await expression: refused at compile time. Name it and pass the name.
template <class F>
  requires(!std::is_lvalue_reference_v<F>)
void run_blocking(F&&) = delete;

template <class Callable>
auto run_blocking(Callable& callable) -> asio::awaitable<std::invoke_result_t<std::remove_const_t<Callable>&>> {
  using F = std::remove_const_t<Callable>;
  using R = std::invoke_result_t<F&>;
  // Moved out at once: the caller's variable may go before the pool gets to it
  // (a cancelled caller is destroyed while suspended).
  F f = std::move(callable);
  if constexpr (std::is_void_v<R>) {
    auto initiate = [](auto handler, F fn) {
      blocking_detail::started();
      auto back = asio::get_associated_executor(handler);
      asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn), back]() mutable {
        std::exception_ptr error;
        try {
          F local = std::move(fn);
          local();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(back, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        blocking_detail::finished();
      });
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
    co_await std::move(op);
  } else {
    auto initiate = [](auto handler, F fn) {
      blocking_detail::started();
      auto back = asio::get_associated_executor(handler);
      asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn), back]() mutable {
        std::exception_ptr error;
        std::optional<R> value;
        try {
          F local = std::move(fn);
          value.emplace(local());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(back, [handler = std::move(handler), error, value = std::move(value)]() mutable {
          std::move(handler)(error, std::move(value));
        });
        blocking_detail::finished();
      });
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
    std::optional<R> result = co_await std::move(op);
    co_return std::move(*result);
  }
}

}  // namespace tovimar
