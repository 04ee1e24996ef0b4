#pragma once
// A timeline written as a file for an editing application: FCPXML 1.10 or a
// CMX-style EDL that point at the source media by path (nothing is rendered).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "editing/export_request.hpp"
#include "editing/timeline.hpp"

namespace tovimar {

struct NleRequest {
  std::vector<ExportClip> clips;  // only path, start and end are used
  std::string out;
  std::string format;  // "edl" in any case writes an EDL; anything else FCPXML
  std::string aspect = "16:9";
  std::uint32_t resolution = 1080;
  std::optional<double> fps;    // none: the rate of the clips' probes
  std::optional<std::string> title;  // none: "Tovimar Cut"
};

template <>
struct JsonReader<NleRequest> {
  static Result<NleRequest> read(const json& v);
};

bool is_edl_format(std::string_view format);

// A text field of either format: invalid UTF-8 replaced, control characters
// (line breaks included) turned into spaces, characters XML cannot hold dropped.
std::string clean_field(std::string_view text);
// The file's media URL: "file://" + the path (backslashes as slashes) percent-encoded.
std::string media_url(std::string_view path);
// The last component of a path, or nothing.
std::optional<std::string> last_component(std::string_view path);

// The frame duration as (numerator, denominator): 1001-based within 0.01 of
// 23.976, 29.97 and 59.94, else 1/round(fps).
std::pair<std::int64_t, std::int64_t> frame_duration(double fps);

// The document texts. `asset_durations` holds each clip's probed length (none:
// end + 1 seconds is used).
std::string edl_text(const NleRequest& req, double fps);
std::string fcpxml_text(const NleRequest& req, double fps, const std::vector<std::optional<double>>& asset_durations);

// Writes the file and answers `out`; refuses an empty timeline ("时间线为空"), a
// rate below 0.5 frames a second and an output that is one of the clips.
Result<std::string> write_nle(const NleRequest& req);

}  // namespace tovimar
