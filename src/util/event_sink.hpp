#pragma once
// Where a subsystem sends its events for the page (and the application's own
// listeners). Callable from any thread; a failure to deliver is the sink's own business.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovimar {

using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;

}  // namespace tovimar
