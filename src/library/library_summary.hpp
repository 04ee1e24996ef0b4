#pragma once
// The size of the library as the `library` table holds it: the answer of the
// commands that change or load the library.
#include <cstdint>

#include <nlohmann/json.hpp>

namespace tovimar {

struct LibrarySummary {
  std::uint64_t videos = 0;  // distinct files (`path` values), clips and images alike
  std::uint64_t frames = 0;  // rows: one per sampled frame
};

inline nlohmann::json library_summary_json(const LibrarySummary& s) {
  return nlohmann::json{{"videos", s.videos}, {"frames", s.frames}};
}

}  // namespace tovimar
