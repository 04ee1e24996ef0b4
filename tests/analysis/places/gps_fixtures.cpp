/*
 * Makes small media files that carry a position: a JPEG with an EXIF block, a clip with a
 * container tag, a clip with a telemetry track and a clip with subtitles. ffmpeg encodes the
 * pictures and does the muxing, and the code patches the bytes itself where a GPS block or another
 * track tag is needed. Helper files are written next to the target, named after its stem, and
 * removed afterwards.
 */
#include "analysis/places/gps_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

namespace {

// Low byte first, as the "II" byte order asks: 0x8825 is written as 25 88.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// One directory entry of 12 bytes: 2 for the tag, 2 for the type, 4 for the count and 4 for the
// value. Data longer than four bytes is stored elsewhere, and the value is then its offset from
// the start of the TIFF block.
void entry(std::string& s, unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
  put16(s, tag);
  put16(s, type);
  put32(s, count);
  put32(s, value);
}

// A little-endian TIFF block: IFD0 with the GPS pointer, the GPS IFD, the rationals.
std::string gps_tiff(const ExifGps& gps) {
  // The offsets are fixed by the layout. The header takes 8 bytes, IFD0 takes 2 + 12 + 4 = 18 and
  // ends at 26, the GPS IFD takes 2 + 4 * 12 + 4 = 54 and ends at 80, and three latitude rationals
  // of 8 bytes end at 104. Another entry would move all offsets after it.
  std::string t = "II*";
  t.push_back('\0');
  put32(t, 8);
  put16(t, 1);                       // IFD0 at 8
  entry(t, 0x8825, 4, 1, 26);        // GPS IFD at 26
  put32(t, 0);
  put16(t, 4);                       // GPS IFD
  // A letter and its closing zero fit into the value field, so the text is stored there; low byte
  // first puts the letter in front.
  entry(t, 1, 2, 2, static_cast<std::uint8_t>(gps.lat_ref));
  entry(t, 2, 5, 3, 80);
  entry(t, 3, 2, 2, static_cast<std::uint8_t>(gps.lon_ref));
  entry(t, 4, 5, 3, 104);
  put32(t, 0);
  for (const auto& r : gps.lat) put32(t, r.num), put32(t, r.den);
  for (const auto& r : gps.lon) put32(t, r.num), put32(t, r.den);
  return t;
}

}  // namespace

fs::path make_gps_jpeg(const fs::path& out, const ExifGps& gps) {
  const fs::path plain = out.parent_path() / (out.stem().string() + "-plain.jpg");
  make_still(plain, 32, 24);
  std::string jpeg = read_text(plain);
  const std::string tiff = gps_tiff(gps);
  std::string app1 = "\xFF\xE1";
  // The segment length counts its own two bytes, the six of the Exif identifier and the TIFF
  // block, but not the marker. Here that is 2 + 6 + 128 = 136, written high byte first, unlike the
  // TIFF data.
  const std::size_t length = 2 + 6 + tiff.size();
  app1.push_back(static_cast<char>(length >> 8));
  app1.push_back(static_cast<char>(length & 0xFF));
  // The explicit length keeps the two zero bytes, which a plain literal would lose.
  app1 += std::string("Exif\0\0", 6) + tiff;
  jpeg.insert(2, app1);
  write_text(out, jpeg);
  fs::remove(plain);
  return out;
}

fs::path make_tagged_clip(const fs::path& out, const std::string& key, const std::string& value, bool mov) {
  std::vector<std::string> args{"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=1", "-c:v", "libx264",
                                "-preset", "ultrafast", "-metadata", key + "=" + value};
  if (mov) args.insert(args.end(), {"-movflags", "use_metadata_tags", "-f", "mov"});
  else args.insert(args.end(), {"-f", "mp4"});
  args.push_back(out.string());
  run_ffmpeg(args);
  return out;
}

fs::path make_telemetry_clip(const fs::path& out, const std::string& payload, const std::string& tag) {
  const fs::path data = out.parent_path() / (out.stem().string() + ".bin");
  write_text(data, payload);
  // The muxer writes "gpmd" sample entries only; a DJI track is the same box renamed.
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=1", "-f", "data", "-i", data.string(), "-map", "0:v",
              "-map", "1:d", "-c:v", "libx264", "-preset", "ultrafast", "-c:d", "copy", "-tag:d", "gpmd", "-f", "mov",
              out.string()});
  fs::remove(data);
  if (tag != "gpmd") {
    std::string bytes = read_text(out);
    // `tag` must have four characters like the one it replaces, or the box sizes and offsets in
    // the file would no longer fit. The search covers the whole file, so a "gpmd" inside the
    // payload is renamed too.
    for (std::size_t at = bytes.find("gpmd"); at != std::string::npos; at = bytes.find("gpmd", at + 4))
      bytes.replace(at, 4, tag);
    write_text(out, bytes);
  }
  return out;
}

fs::path make_subtitled_clip(const fs::path& out, const std::string& cue) {
  const fs::path srt = out.parent_path() / (out.stem().string() + "-cues.srt");
  write_text(srt, "1\n00:00:00,000 --> 00:00:01,000\n" + cue + "\n");
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=1", "-i", srt.string(), "-map", "0", "-map", "1",
              "-c:v", "libx264", "-preset", "ultrafast", "-c:s", "mov_text", out.string()});
  fs::remove(srt);
  return out;
}

}  // namespace tovimar::test
