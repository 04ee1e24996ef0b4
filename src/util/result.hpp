#pragma once
// Errors as values: a function that can fail returns Result<T>; TRY propagates
// a failure in one line (GNU statement expression), CO_TRY does the same in a coroutine.
#include <expected>
#include <string>
#include <utility>

namespace tovimar {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace tovimar

#define TOVIMAR_CAT_(a, b) a##b
#define TOVIMAR_CAT(a, b) TOVIMAR_CAT_(a, b)

// Evaluates to the value of a Result, or returns its error from the enclosing function.
#define TRY(...)                                                          \
  ({                                                                      \
    auto&& TOVIMAR_CAT(try_, __LINE__) = (__VA_ARGS__);                   \
    if (!TOVIMAR_CAT(try_, __LINE__))                                     \
      return ::std::unexpected(std::move(TOVIMAR_CAT(try_, __LINE__)).error()); \
    std::move(*TOVIMAR_CAT(try_, __LINE__));                              \
  })

// Same for a Status (no value).
#define TRY_STATUS(...)                                                   \
  do {                                                                    \
    auto&& TOVIMAR_CAT(try_, __LINE__) = (__VA_ARGS__);                   \
    if (!TOVIMAR_CAT(try_, __LINE__))                                     \
      return ::std::unexpected(std::move(TOVIMAR_CAT(try_, __LINE__)).error()); \
  } while (0)

// In coroutines a statement expression cannot co_return; CO_TRY assigns.
#define CO_TRY(var, ...)                                                  \
  auto TOVIMAR_CAT(co_try_, __LINE__) = (__VA_ARGS__);                    \
  if (!TOVIMAR_CAT(co_try_, __LINE__))                                    \
    co_return ::std::unexpected(std::move(TOVIMAR_CAT(co_try_, __LINE__)).error()); \
  var = std::move(*TOVIMAR_CAT(co_try_, __LINE__))

#define CO_TRY_STATUS(...)                                                \
  do {                                                                    \
    auto TOVIMAR_CAT(co_try_, __LINE__) = (__VA_ARGS__);                  \
    if (!TOVIMAR_CAT(co_try_, __LINE__))                                  \
      co_return ::std::unexpected(std::move(TOVIMAR_CAT(co_try_, __LINE__)).error()); \
  } while (0)
