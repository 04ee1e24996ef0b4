/*
 * Hands an event to the stored callback, if there is one, and turns anything it throws into a
 * warning in the log.
 */
#include "util/event_sink.hpp"

#include <exception>

#include "log/log.hpp"

namespace tovimar {

void EventSink::operator()(std::string_view event, const nlohmann::json& payload) const noexcept {
  if (!deliver_) return;
  try {
    deliver_(event, payload);
  } catch (const std::exception& e) {
    log_warn("tovimar_lib::events", "{} not sent: {}", event, e.what());
  } catch (...) {
    log_warn("tovimar_lib::events", "{} not sent", event);
  }
}

}  // namespace tovimar
