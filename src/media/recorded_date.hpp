#pragma once
// When a photo or video was taken: the date the camera wrote into the file
// (EXIF for images, container tags for videos), else the file's own birth
// time. Reads files only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovimar {

struct RecordedDate {
  std::optional<std::string> text;  // the camera's date, normalised
  std::optional<double> millis;     // the file time, milliseconds since 1970
};

// "YYYY-MM-DDTHH:MM:SS", with "Z" when the text ended in Z or z; nothing when
// the text is not a date (see the .cpp for the accepted forms).
std::optional<std::string> normalize_date_text(std::string_view text);

// The camera date of an image from its EXIF (DateTimeOriginal, then DateTimeDigitized).
std::optional<std::string> exif_camera_date(const std::filesystem::path& path);

// The camera date among ffprobe's JSON output (format and stream tags).
std::optional<std::string> probe_camera_date(std::string_view ffprobe_json);

// `kind` "image" reads EXIF; any other kind asks ffprobe. Nothing when the path
// is not an existing absolute regular file, or no date at all can be found.
// Blocking.
std::optional<RecordedDate> recorded_date(const std::filesystem::path& path, std::string_view kind);

// {"text":…,"millis":…,"source":…} in that order ("camera" or "file"), or null.
std::string write_recorded_date_json(const std::optional<RecordedDate>& date);

}  // namespace tovimar
