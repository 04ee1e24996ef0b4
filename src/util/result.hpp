#pragma once
// Errors as values: a function that can fail returns Result<T>; TRY propagates
// a failure in one line (GNU statement expression), CO_TRY does the same in a coroutine.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tovimar {

// A failure: the exact text shown or answered, and a code that callers switch
// on. An error is its text wherever a string was (joined, compared, printed,
// passed on), so only the code that makes or reads a code knows about codes;
// a failure made from a text alone has the code "internal".
struct Error : std::string {
  static constexpr std::string_view internal = "internal";

  std::string code{internal};

  Error() = default;
  Error(std::string message) : std::string(std::move(message)) {}
  Error(const char* message) : std::string(message) {}
  Error(std::string code, std::string message) : std::string(std::move(message)), code(std::move(code)) {}

  const std::string& message() const { return *this; }
};

// std::expected with an Error, which a caller may not drop unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(std::move(message)); }

inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected<Error>(std::in_place, std::move(code), std::move(message));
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
