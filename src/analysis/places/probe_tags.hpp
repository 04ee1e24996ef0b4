#pragma once
// What the places reader takes from ffprobe's JSON answer
// (-show_entries format_tags:stream=index,codec_type,codec_tag_string:stream_tags):
// the first ISO 6709 location tag (format tags first, then each stream's, keys
// in byte order) and the list of streams with their types and codec tags.
// The answer is untrusted: documents nested deeper than 128 levels are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/places/position.hpp"

namespace tovimar {

struct ProbeStream {
  std::uint64_t index = 0;
  std::string codec_type;        // empty when absent or not text
  std::string codec_tag_string;  // empty when absent or not text
};

struct GpsProbe {
  std::optional<GpsPosition> tagged;  // from a location tag
  std::vector<ProbeStream> streams;   // those with a non-negative integer index, in order
};

inline constexpr std::size_t probe_json_max_depth = 128;

// Nothing when the text is not one JSON document (or nests too deep).
std::optional<GpsProbe> read_gps_probe(std::string_view json_text);

}  // namespace tovimar
