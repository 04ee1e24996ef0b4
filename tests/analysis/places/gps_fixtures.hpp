#pragma once
// Media files carrying positions, made at test time with ffmpeg and a small
// EXIF writer.
#include <filesystem>
#include <string>

namespace tovimar::test {

struct Rational {
  unsigned num, den;
};
struct ExifGps {
  Rational lat[3];
  char lat_ref;
  Rational lon[3];
  char lon_ref;
};

// A JPEG whose EXIF block holds the GPS fields (an APP1 segment put after SOI).
std::filesystem::path make_gps_jpeg(const std::filesystem::path& out, const ExifGps& gps);
// A one-second clip with the given container metadata ("key=value" pairs),
// written as MOV with the metadata keys kept when `mov` is set, else as MP4.
std::filesystem::path make_tagged_clip(const std::filesystem::path& out, const std::string& key,
                                       const std::string& value, bool mov);
// A clip with a data track holding `payload` as one packet, tagged "gpmd"
// (GoPro) or "djmd" (DJI), muxed as MOV.
std::filesystem::path make_telemetry_clip(const std::filesystem::path& out, const std::string& payload,
                                          const std::string& tag);
// An MP4 with a mov_text subtitle stream holding `cue` for its first second.
std::filesystem::path make_subtitled_clip(const std::filesystem::path& out, const std::string& cue);

}  // namespace tovimar::test
