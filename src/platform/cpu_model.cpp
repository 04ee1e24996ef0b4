/*
 * Scans /proc/cpuinfo and stops at the first model name line with a colon, even if its value is
 * blank.
 */
#include "platform/cpu_model.hpp"

#include <fstream>

namespace tovimar {

std::string cpu_model_name() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("model name")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto b = line.find_first_not_of(" \t\r", colon + 1);
    if (b == std::string::npos) return {};
    // Since b was found, e is at least b.
    auto e = line.find_last_not_of(" \t\r");
    return line.substr(b, e - b + 1);
  }
  return {};
}

}  // namespace tovimar
