/*
 * Finds when a picture or video was taken and writes the answer as JSON. recorded_date asks the
 * EXIF reader or ffprobe for the camera's own date, and turns to the file's creation time only
 * when neither a tag nor a stream gives a usable one. Texts from both sources pass through
 * normalize_date_text, so an unreadable date is skipped and the next candidate is tried. A result
 * carries either the camera text or the file time, not both.
 */
#include "media/recorded_date.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "media/exif.hpp"
#include "media/tools.hpp"
#include "platform/file_times.hpp"
#include "util/json_records.hpp"
#include "util/json_write.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

// ffprobe reads only the container's header.
constexpr std::chrono::seconds date_probe_timeout{15};

// A decimal field at a fixed place: digits only, a leading "+" allowed where `plus` is set.
std::optional<unsigned> field(std::string_view text, std::size_t at, std::size_t width, bool plus) {
  // The caller must have checked that the text reaches `at`, since substr throws beyond the end.
  // With `plus` set, "+5" is read as 5, while a blank in the field makes it fail. At most four
  // digits are asked for, so the number cannot overflow.
  std::string_view f = text.substr(at, width);
  if (plus && f.starts_with('+')) f.remove_prefix(1);
  if (f.empty() || !std::ranges::all_of(f, is_ascii_digit)) return std::nullopt;
  unsigned v = 0;
  std::from_chars(f.data(), f.data() + f.size(), v);
  return v;
}

bool is_valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

}  // namespace

// Accepts "2021-06-05T14:03:11", the EXIF form "2021:06:05 14:03:11" and any
// other separators, fractions and zones after the seconds; only a final Z/z is kept.
std::optional<std::string> normalize_date_text(std::string_view raw) {
  std::string_view text = trim_unicode(raw);
  // The last field ends at 17 + 2 = 19, so this length covers all the fixed positions below. The
  // characters between the fields are not looked at.
  if (text.size() < 19 || !std::all_of(text.begin(), text.begin() + 4, is_ascii_digit)) return std::nullopt;
  auto year = field(text, 0, 4, false);
  auto month = field(text, 5, 2, true);
  auto day = field(text, 8, 2, true);
  auto hour = field(text, 11, 2, true);
  auto minute = field(text, 14, 2, true);
  auto second = field(text, 17, 2, true);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The year limit also turns away the all-zero date of a camera whose clock was never set. Second
  // 60 is let through for leap seconds.
  if (*year < 1971 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  // "2021-06-05T14:03:11+02:00" becomes "2021-06-05T14:03:11": the clock time is kept as written
  // and not converted.
  const bool utc = text.back() == 'Z' || text.back() == 'z';
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", *year, *month, *day, *hour, *minute, *second,
                     utc ? "Z" : "");
}

std::optional<std::string> exif_camera_date(const std::filesystem::path& path) {
  auto exif = read_exif_file(path);
  if (!exif) return std::nullopt;
  for (auto tag : {exif_tag::date_time_original, exif_tag::date_time_digitized}) {
    const ExifField* f = exif->find(ExifDirectory::exif, tag);
    if (!f) continue;
    auto strings = f->strings();
    // A tag with unusable text does not end the search; the next tag gets its turn.
    if (!strings || !is_valid_utf8(strings->front())) continue;
    if (auto date = normalize_date_text(strings->front())) return date;
  }
  return std::nullopt;
}

std::optional<std::string> probe_camera_date(std::string_view ffprobe_json) {
  auto parsed = parse_json_text(ffprobe_json);
  if (!parsed) return std::nullopt;
  auto candidate = [](const json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return normalize_date_text(v.get_ref<const std::string&>());
  };
  const json& root = *parsed;
  // Checking with a JSON pointer covers a missing "format" as well as missing "tags" in one step.
  static const json::json_pointer format_tags("/format/tags");
  if (root.contains(format_tags) && root[format_tags].is_object()) {
    const json& tags = root[format_tags];
    // The first key contains dots but is a single member name, so it is looked up directly. A
    // value that is not a date falls through to the next key.
    for (const char* key : {"com.apple.quicktime.creationdate", "creation_time"})
      if (auto it = tags.find(key); it != tags.end())
        if (auto date = candidate(*it)) return date;
  }
  if (root.is_object() && root.contains("streams") && root["streams"].is_array()) {
    static const json::json_pointer creation("/tags/creation_time");
    // The first stream with a readable date wins; the others are not compared with it.
    for (const json& stream : root["streams"])
      if (stream.is_object() && stream.contains(creation))
        if (auto date = candidate(stream[creation])) return date;
  }
  return std::nullopt;
}

std::optional<RecordedDate> recorded_date(const std::filesystem::path& path, std::string_view kind) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::optional<std::string> camera;
  if (kind == "image") {
    camera = exif_camera_date(path);
  } else {
    ProcessCommand cmd = helper_command("ffprobe");
    cmd.add_args({"-v", "quiet", "-print_format", "json", "-show_entries", "format_tags:stream_tags"});
    cmd.arg(tool_path(path));
    ProcessOptions options;
    options.timeout = date_probe_timeout;
    options.keep_stderr = false;
    // A probe that fails to start or runs out of time only means that there is no camera date; the
    // file time below is still tried.
    if (auto out = run_process(cmd, options); out && !out->timed_out) camera = probe_camera_date(out->stdout_text);
  }
  if (camera) return RecordedDate{std::move(camera), std::nullopt};

  auto time = file_creation_time(path);
  if (!time || time->seconds < 0) return std::nullopt;
  // Whole milliseconds: 1 second and 500,000,000 nanoseconds give 1500, and any smaller remainder
  // is cut off. Times before 1970 were refused above.
  const double millis = static_cast<double>(time->seconds * 1000 + time->nanoseconds / 1'000'000);
  return RecordedDate{std::nullopt, millis};
}

std::string write_recorded_date_json(const std::optional<RecordedDate>& date) {
  if (!date) return "null";
  // The source follows from which field is set, as recorded_date fills exactly one of them.
  return JsonObjectWriter()
      .optional_text("text", date->text)
      .optional_f64("millis", date->millis)
      .text("source", date->text ? "camera" : "file")
      .done();
}

}  // namespace tovimar
