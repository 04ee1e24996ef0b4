#include "util/blocking.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace tovimar {
namespace {

// A callable built inside the call (or moved in) would be a temporary of the
// caller's co_await expression, which g++ 12 destroys twice: it must not compile.
template <class F>
concept accepted = requires(F&& f) { run_blocking(std::forward<F>(f)); };

struct Work {
  std::string operator()() const { return "done"; }
};

static_assert(accepted<Work&>);
static_assert(accepted<const Work&>);
static_assert(!accepted<Work>);
static_assert(!accepted<Work&&>);

TEST(Blocking, RunsANamedCallableOnThePoolAndTakesItOver) {
  asio::io_context io;
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  auto answer = std::make_shared<std::promise<int>>();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto work = [owned = std::move(owned)] { return *owned * 6; };
        int value = co_await run_blocking(work);
        // The capture went with the callable: the caller's copy is empty.
        answer->set_value(watch.expired() ? value : -1);
        auto failing = [] {
          throw std::runtime_error("disk gone");
          return 0;
        };
        try {
          co_await run_blocking(failing);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk gone");
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(answer->get_future().get(), 42);
}

}  // namespace
}  // namespace tovimar
