#pragma once
// Positions written as text: ISO 6709 location tags of video containers
// ("+48.8583+002.2945+035.000/", decimal degrees only) and the lines of
// subtitle tracks and subtitle files that drones write, such as
// "[latitude: 22.5431] [longitude: 113.9452]" or "GPS (113.9452, 22.5361, 18)".
// All readers take untrusted text and answer nothing for anything they do not
// recognise.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/places/position.hpp"

namespace tovimar {

// A container or stream tag whose key holds "location" (any ASCII case) and
// whose value is a string in decimal ISO 6709 form.
std::optional<GpsPosition> parse_iso6709(std::string_view key, const nlohmann::json& value);
// The same for the tag's text.
std::optional<GpsPosition> parse_iso6709_text(std::string_view text);

// The first line of the text that gives a valid position, by "latitude" /
// "longitude" (or the misspelt "longtitude") keys, else by "gps (lon, lat".
std::optional<GpsPosition> gps_from_text(std::string_view text);

// The number after the first `key` in `line` (and an optional ":"), made of the
// characters 0-9 + - . only: "latitude: 22.5" gives 22.5, "latitude=22.5" nothing.
std::optional<double> number_after_key(std::string_view line, std::string_view key);

// Subtitle text as bytes (a file beside the video, or a stream copied out):
// at most `subtitle_file_limit` bytes are read, decoded as UTF-8 with invalid
// sequences replaced.
inline constexpr std::size_t subtitle_file_limit = 262144;
std::optional<GpsPosition> gps_from_subtitle_bytes(std::string_view bytes);

}  // namespace tovimar
