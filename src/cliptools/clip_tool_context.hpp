#pragma once
// What the clip tools (reframing, erasing) get from the application: the cache
// folder for their work folders and result caches, and the event sink.
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tovimar {

struct ClipToolContext {
  // The application cache folder, or the resolver's error text.
  Result<std::filesystem::path> cache_dir = fail("no cache folder");
  // Sends an event to the interface; failures are ignored.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;

  void send(std::string_view event, const nlohmann::json& payload) const {
    try {
      if (emit) emit(event, payload);
    } catch (const std::exception&) {
    }
  }
};

}  // namespace tovimar
