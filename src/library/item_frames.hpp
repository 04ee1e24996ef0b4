#pragma once
// The indexed frames of one media file, by time: what the library grid scrubs
// through when the pointer moves across a video's card.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store_handle.hpp"
#include "util/result.hpp"

namespace tovimar {

struct FrameThumb {
  double t = 0;       // seconds from the start of the file
  std::string thumb;  // the frame's thumbnail file
};

// The rows of `path` (compared byte for byte) in the `library` table, sorted
// by time (stable; a time that is not a number last). None without the table.
// Reads only that file's rows. Blocking.
Result<std::vector<FrameThumb>> item_frames(const StoreConnection& conn, const std::string& path);

// [{"t", "thumb"}, ...]
nlohmann::json frames_json(const std::vector<FrameThumb>& frames);

}  // namespace tovimar
