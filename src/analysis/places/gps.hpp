#pragma once
// The position of one library file. Photos ("image") are read through their
// EXIF GPS fields. Videos are probed once with ffprobe and searched, in order,
// for: a location tag of the container or a stream; a subtitle file beside the
// video (".SRT", then ".srt"); DJI ("djmd") and GoPro ("gpmd") telemetry
// streams; subtitle streams holding positions as text. The first position
// found ends the search. Streams are copied out with ffmpeg, at most 120
// packets each. Blocking: runs the programs one after the other.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/places/places_file.hpp"
#include "analysis/places/position.hpp"
#include "util/process.hpp"

namespace tovimar {

struct GpsTools {
  ProcessCommand ffprobe;
  ProcessCommand ffmpeg;
  std::chrono::milliseconds probe_timeout = std::chrono::minutes(1);
  std::chrono::milliseconds extract_timeout = std::chrono::minutes(2);
};

// ffprobe and ffmpeg as the helper lookup finds them now.
GpsTools gps_tools();

// What reading one file gave. `unavailable` means no answer about the file at
// all (a program missing, not started, killed or timed out): nothing is to be
// recorded, so the file is read again on the next run.
struct GpsReading {
  std::optional<GpsPosition> position;
  bool unavailable = false;
  std::string why;  // for unavailable
};

GpsReading read_gps(const std::filesystem::path& path, std::string_view kind, const GpsTools& tools);

// The path of the subtitle file beside a video with this extension.
std::filesystem::path sidecar_path(const std::filesystem::path& video, std::string_view extension);

// The entry the pass records for a reading.
AutoEntry auto_entry(const GpsReading& reading, double mtime);

}  // namespace tovimar
