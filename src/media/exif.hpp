#pragma once
// A small, bounds-checked EXIF reader. It finds the EXIF block (a TIFF
// structure) in the containers cameras and phones write: JPEG (APP1 "Exif"),
// PNG (`eXIf` chunk), WebP (`EXIF` chunk), TIFF files themselves and HEIF/HEIC
// (the `Exif` item of the `meta` box), and reads the fields of the primary
// image's directory (IFD0) and of its Exif and GPS sub-directories.
//
// Every offset and length read from the file is checked against the file's
// size before it is followed; a directory is read at most once, and the
// number of fields and the size of one value are capped, so a hostile file can
// neither read out of bounds nor loop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

// The directories of the primary image that the reader keeps.
enum class ExifDirectory { primary, exif, gps };

// TIFF field types.
enum class ExifType : std::uint16_t {
  byte = 1, ascii = 2, short_ = 3, long_ = 4, rational = 5, sbyte = 6, undefined = 7,
  sshort = 8, slong = 9, srational = 10, float_ = 11, double_ = 12,
};

struct ExifField {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;  // an ExifType value, or an unknown one
  std::uint32_t count = 0;
  std::vector<std::uint8_t> data;  // count values in the file's byte order
  bool little_endian = true;

  bool is(ExifType t) const { return type == static_cast<std::uint16_t>(t); }
  // ASCII fields: the NUL-separated strings (a last one without NUL included);
  // nothing for other types or when the field holds no string.
  std::optional<std::vector<std::string>> strings() const;
  // Integer fields (BYTE, SHORT, LONG and their signed forms) as numbers.
  std::optional<std::vector<std::int64_t>> integers() const;
  // RATIONAL and SRATIONAL fields as numbers (a zero denominator gives NaN).
  std::optional<std::vector<double>> rationals() const;
};

struct ExifData {
  std::vector<ExifField> primary;
  std::vector<ExifField> exif;
  std::vector<ExifField> gps;

  const ExifField* find(ExifDirectory dir, std::uint16_t tag) const;
};

// Common tags.
namespace exif_tag {
inline constexpr std::uint16_t exif_ifd = 0x8769;
inline constexpr std::uint16_t gps_ifd = 0x8825;
inline constexpr std::uint16_t date_time_original = 0x9003;
inline constexpr std::uint16_t date_time_digitized = 0x9004;
}  // namespace exif_tag

// Reads the EXIF data of an image file. Fails when the file cannot be opened,
// is of none of the known containers, holds no EXIF block, or the block is
// malformed at its header or first directory (damaged later directories or
// fields are skipped).
Result<ExifData> read_exif_file(const std::filesystem::path& path);

// The same over bytes already in memory (the whole file).
Result<ExifData> read_exif_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace tovimar
