/*
 * Builds small EXIF-carrying files in memory for tests. Entries from ascii_entry and
 * rational_entry go into tiff_block, and a container function then wraps the resulting bytes. An
 * entry's value must already have the byte order of its block, because tiff_block copies value
 * bytes without converting them. The functions share no state and compute sizes and offsets from
 * the parts, so a part can grow without other numbers being edited.
 */
#include "exif_fixtures.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tovimar::test {

namespace {

// Appends the low `width` bytes of v and drops the higher bits. 0x1234 with width 2 becomes 34 12
// when little and 12 34 otherwise.
void put(Bytes& out, std::uint64_t v, int width, bool little) {
  for (int i = 0; i < width; ++i) {
    const int shift = little ? 8 * i : 8 * (width - 1 - i);
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}
void put_be(Bytes& out, std::uint64_t v, int width) { put(out, v, width, false); }
void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

Bytes box(std::string_view type, const Bytes& body) {
  Bytes out;
  put_be(out, 8 + body.size(), 4);
  put_text(out, type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes full_box(std::string_view type, std::uint8_t version, const Bytes& body) {
  Bytes b{version, 0, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  return box(type, b);
}

std::uint32_t crc32(const Bytes& data, std::size_t from) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < data.size(); ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

}  // namespace

TiffEntry ascii_entry(std::uint16_t tag, const std::string& text) {
  Bytes v(text.begin(), text.end());
  // The terminating NUL is part of the value and of the count: "N" gives a count of 2.
  v.push_back(0);
  return {tag, 2, static_cast<std::uint32_t>(v.size()), v};
}

TiffEntry rational_entry(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values,
                         bool little) {
  Bytes v;
  for (auto [n, d] : values) {
    put(v, n, 4, little);
    put(v, d, 4, little);
  }
  return {tag, 5, static_cast<std::uint32_t>(values.size()), v};
}

Bytes tiff_block(bool little, const std::vector<TiffEntry>& primary, const std::vector<TiffEntry>& exif,
                 const std::vector<TiffEntry>& gps) {
  std::vector<std::vector<TiffEntry>> dirs{primary};
  if (!exif.empty()) dirs.push_back(exif);
  if (!gps.empty()) dirs.push_back(gps);
  // Pointer entries in IFD0 (filled in below).
  if (!exif.empty()) dirs[0].push_back({0x8769, 4, 1, {}});
  if (!gps.empty()) dirs[0].push_back({0x8825, 4, 1, {}});
  std::vector<std::uint32_t> offsets;
  // The whole layout is settled before a byte is written, because pointers and long values need
  // absolute offsets. 8 is the length of the header in front of the first directory.
  std::uint32_t off = 8;
  for (const auto& d : dirs) {
    offsets.push_back(off);
    // Entry count, 12 bytes per entry, then the link to a next directory. With three entries that
    // is 2 + 36 + 4 = 42, so the second directory starts at 50.
    off += 2 + 12 * static_cast<std::uint32_t>(d.size()) + 4;
  }
  std::size_t next_dir = 1;
  for (auto& e : dirs[0])
    if (e.tag == 0x8769 || e.tag == 0x8825) {
      e.value.clear();
      put(e.value, offsets[next_dir++], 4, little);
    }
  Bytes out;
  put_text(out, little ? std::string_view("II") : std::string_view("MM"));
  put(out, 42, 2, little);
  put(out, 8, 4, little);
  Bytes data;
  const std::uint32_t data_start = off;
  for (const auto& d : dirs) {
    put(out, d.size(), 2, little);
    for (const auto& e : d) {
      put(out, e.tag, 2, little);
      put(out, e.type, 2, little);
      put(out, e.count, 4, little);
      // Up to four bytes sit in the entry itself, zero-padded on the right in both byte orders.
      // Longer values go to the data area and the entry holds their offset.
      if (e.value.size() <= 4) {
        Bytes v = e.value;
        v.resize(4, 0);
        out.insert(out.end(), v.begin(), v.end());
      } else {
        put(out, data_start + data.size(), 4, little);
        data.insert(data.end(), e.value.begin(), e.value.end());
        // Header and directories have even sizes, so this padding keeps each long value at an even
        // offset, as TIFF asks.
        if (data.size() % 2) data.push_back(0);
      }
    }
    put(out, 0, 4, little);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes jpeg_with_exif(const Bytes& jpeg, const Bytes& tiff) {
  Bytes seg{0xFF, 0xE1};
  // The length covers itself, the six identifier bytes and the block, but not the marker. It has
  // 16 bits, so the block can have at most 65527 bytes.
  put_be(seg, 2 + 6 + tiff.size(), 2);
  put_text(seg, std::string_view("Exif\0\0", 6));
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes png_with_exif(const Bytes& png, const Bytes& tiff) {
  if (png.size() < 20) throw std::runtime_error("not a PNG");
  Bytes chunk;
  put_be(chunk, tiff.size(), 4);
  put_text(chunk, "eXIf");
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  // A PNG checksum covers type and data but not the length, hence the start at byte 4. It is
  // computed before put_be appends to the chunk.
  put_be(chunk, crc32(chunk, 4), 4);
  Bytes out(png.begin(), png.end() - 12);  // everything before IEND
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.end() - 12, png.end());
  return out;
}

Bytes webp_with_exif(const Bytes& tiff) {
  Bytes body;
  put_text(body, "WEBP");
  put_text(body, "VP8X");
  put(body, 10, 4, true);
  body.push_back(0x08);  // EXIF present
  // Three reserved bytes, then canvas width and height less one in 24 bits each, which makes a 1 x
  // 1 canvas.
  body.insert(body.end(), 9, 0);
  put_text(body, "EXIF");
  put(body, tiff.size(), 4, true);
  body.insert(body.end(), tiff.begin(), tiff.end());
  // Chunks are padded to an even length. The pad byte is left out of the chunk's own size but
  // counted in the RIFF size below.
  if (tiff.size() % 2) body.push_back(0);
  Bytes out;
  put_text(out, "RIFF");
  put(out, body.size(), 4, true);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes heif_with_exif(const Bytes& tiff) {
  Bytes ftyp_body;
  put_text(ftyp_body, "heic");
  put_be(ftyp_body, 0, 4);
  put_text(ftyp_body, "mif1heic");
  const Bytes ftyp = box("ftyp", ftyp_body);

  Bytes hdlr_body(4, 0);
  put_text(hdlr_body, "pict");
  hdlr_body.insert(hdlr_body.end(), 13, 0);
  Bytes infe_body;
  put_be(infe_body, 1, 2);  // item id
  put_be(infe_body, 0, 2);
  put_text(infe_body, "Exif");
  infe_body.push_back(0);
  Bytes iinf_body;
  put_be(iinf_body, 1, 2);
  const Bytes infe = full_box("infe", 2, infe_body);
  iinf_body.insert(iinf_body.end(), infe.begin(), infe.end());

  Bytes payload;
  // An Exif item starts with the distance from the end of this field to the TIFF header, here the
  // six identifier bytes.
  put_be(payload, 6, 4);
  put_text(payload, std::string_view("Exif\0\0", 6));
  payload.insert(payload.end(), tiff.begin(), tiff.end());

  auto iloc_for = [&](std::uint32_t offset) {
    // Offsets and lengths take four bytes each and there is no base offset, so `offset` counts
    // from the start of the file.
    Bytes b{0x44, 0x00};
    put_be(b, 1, 2);  // items
    put_be(b, 1, 2);  // item id
    put_be(b, 0, 2);  // data reference
    put_be(b, 1, 2);  // extents
    put_be(b, offset, 4);
    put_be(b, payload.size(), 4);
    return full_box("iloc", 0, b);
  };
  auto meta_for = [&](std::uint32_t offset) {
    Bytes body = full_box("hdlr", 0, hdlr_body);
    const Bytes iinf = full_box("iinf", 0, iinf_body), iloc = iloc_for(offset);
    body.insert(body.end(), iinf.begin(), iinf.end());
    body.insert(body.end(), iloc.begin(), iloc.end());
    return full_box("meta", 0, body);
  };
  // The offset field has a fixed width, so a trial meta box built with 0 already has the final
  // size. The 8 skips the header of mdat.
  const std::uint32_t payload_at = static_cast<std::uint32_t>(ftyp.size() + meta_for(0).size() + 8);
  Bytes out = ftyp;
  const Bytes meta = meta_for(payload_at), mdat = box("mdat", payload);
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tovimar::test
