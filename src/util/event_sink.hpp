#pragma once
// Where a subsystem sends its events for the page (and the application's own
// listeners). Callable from any thread. Sending never fails the sender: a
// delivery that throws is logged here and goes no further.
#include <concepts>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace tovimar {

class EventSink {
 public:
  using Deliver = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  EventSink() = default;
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, EventSink> && std::is_constructible_v<Deliver, F>)
  EventSink(F&& deliver) : deliver_(std::forward<F>(deliver)) {}

  // Sends one event; an empty sink drops it.
  void operator()(std::string_view event, const nlohmann::json& payload) const noexcept;

  explicit operator bool() const { return static_cast<bool>(deliver_); }

 private:
  Deliver deliver_;
};

}  // namespace tovimar
