#pragma once
// Blocking or CPU-heavy work runs on a separate pool and is awaited.
//
// g++ 12 destroys temporaries that live inside a co_await expression twice, so
// the operation is a named local here, and callers should pass the callable as
// a named variable (std::move it in) rather than build it inside the co_await
// expression.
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

template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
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
