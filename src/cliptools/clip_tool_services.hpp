#pragma once
// What the clip tools (reframing, erasing) get from the application: the cache
// folder for their work folders and result caches, and the event sink.
#include <filesystem>

#include "util/event_sink.hpp"
#include "util/result.hpp"

namespace tovimar {

struct ClipToolServices {
  // The application cache folder, or the resolver's error text.
  Result<std::filesystem::path> cache_dir = fail("no cache folder");
  // Sends an event to the interface; failures are the sink's own business.
  EventSink emit;
};

}  // namespace tovimar
