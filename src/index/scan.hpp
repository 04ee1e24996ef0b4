#pragma once
// The folder scan: one source folder becomes the list of media items the
// interface shows while the folder is indexed. It walks the folder, keeps
// pictures and clips by extension, leaves out excluded files, probes each file
// (through the probe cache), makes a 320-pixel-high thumbnail, reports
// `scan-progress` and answers the items sorted by name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/event_sink.hpp"
#include "util/result.hpp"

namespace tovimar {

class ProbeCache;

struct MediaItem {
  std::string id;    // path_hash of the path text
  std::string path;
  std::string name;  // the file name; "未命名" when there is none or it is not UTF-8
  std::string kind;  // "image" or "clip"
  std::optional<double> dur;
  std::uint32_t w = 0, h = 0;
  std::string size;    // "2 KB", "5.0 MB", "3.0 GB"
  std::string format;  // "MP4"
  double ratio = 0;
  std::string thumb;
};

// The record as the interface receives it: compact, members in field order, `dur`
// null when absent.
std::string write_media_items_json(const MediaItem& item);

// A byte count written for people.
std::string human_size(std::uint64_t bytes);

// Called with (done, total) as files finish; never with a smaller `done` than before.
using ScanProgress = std::function<void(std::size_t done, std::size_t total)>;

// Emits `scan-progress` with {"done", "total"}.
void emit_scan_progress(const EventSink& emit, std::size_t done, std::size_t total);

// Scans `folder`, reporting progress to `progress`; files the probe cache
// knows unchanged are not probed again.
Result<std::vector<MediaItem>> scan_folder(ProbeCache& probes, const std::filesystem::path& folder,
                                           const ScanProgress& progress);
// The same with `scan-progress` events ({"done", "total"}).
Result<std::vector<MediaItem>> scan_folder(const EventSink& emit, ProbeCache& probes,
                                           const std::filesystem::path& folder);

}  // namespace tovimar
