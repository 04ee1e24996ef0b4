#pragma once
// EXIF blocks and the containers that carry them, written byte by byte so each
// test knows exactly what the reader is given.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovimar::test {

using Bytes = std::vector<std::uint8_t>;

struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  Bytes value;  // count values, already in the block's byte order
};

TiffEntry ascii_entry(std::uint16_t tag, const std::string& text);
// RATIONAL values as numerator/denominator pairs.
TiffEntry rational_entry(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values,
                         bool little);

// A TIFF structure: IFD0 with `primary`, plus pointers to an Exif and a GPS
// directory when those are not empty.
Bytes tiff_block(bool little, const std::vector<TiffEntry>& primary, const std::vector<TiffEntry>& exif,
                 const std::vector<TiffEntry>& gps = {});

// `jpeg` with an APP1 "Exif" segment holding `tiff` right after its start marker.
Bytes jpeg_with_exif(const Bytes& jpeg, const Bytes& tiff);
// `png` with an eXIf chunk before IEND.
Bytes png_with_exif(const Bytes& png, const Bytes& tiff);
// A WebP container (VP8X and EXIF chunks).
Bytes webp_with_exif(const Bytes& tiff);
// A HEIF file whose meta box lists one Exif item stored in mdat.
Bytes heif_with_exif(const Bytes& tiff);

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace tovimar::test
