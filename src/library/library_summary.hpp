#pragma once
// The size of the library as the `library` table holds it: the answer of the
// commands that change or load the library.
#include <cstdint>
#include <string>

#include "util/json_write.hpp"

namespace tovimar {

struct LibrarySummary {
  std::uint64_t videos = 0;  // distinct files (`path` values), clips and images alike
  std::uint64_t frames = 0;  // rows: one per sampled frame
};

// {"videos":N,"frames":M}, in that order.
inline std::string write_library_summary_json(const LibrarySummary& s) {
  return JsonObjectWriter().integer("videos", s.videos).integer("frames", s.frames).done();
}

}  // namespace tovimar
