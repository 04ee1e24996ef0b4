/*
 * Finds the EXIF block of an image and splits its TIFF directories into raw fields. `read_exif`
 * picks a container walker from the first bytes; the JPEG, PNG, WebP and HEIF walkers locate the
 * block and hand it to `parse_block`, which drops a leading identifier and passes the rest to
 * `parse_tiff`, while a bare TIFF file goes straight to `parse_tiff`. Reading goes through
 * `ByteSource`, so the same code serves a file, a buffer in memory and a window of either, with
 * offsets counted from the start of the source in hand. Fields own copies of their bytes together
 * with the byte order, and the `ExifField` accessors decode them only when asked.
 */
#include "media/exif.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace tovimar {

namespace {

// Caps that keep a hostile file cheap to read.
constexpr std::size_t max_fields_per_directory = 1024;
// A field with a larger value is left out; the rest of its directory is still read.
constexpr std::uint64_t max_value_bytes = 1 << 20;
constexpr std::uint64_t max_total_value_bytes = 4 << 20;  // all fields of one file together
// Bounds the length a PNG or WebP chunk may declare for its EXIF block, and the sum of the extents
// joined for a HEIF item.
constexpr std::uint64_t max_embedded_block = 16 << 20;
// Bounds the steps of one container walk. The PNG walk and the extent count in `item_bytes` allow
// 16 times as many, 65536.
constexpr std::size_t max_boxes = 4096;
// Both the size of the window in `FileSource` and the largest read that goes through it.
constexpr std::size_t read_buffer_size = 8192;

// Random access to a run of bytes; every read is checked against its size.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; false when that runs past the end or the read fails.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;

  // The offset is tested first so that the subtraction cannot wrap, and `offset + length` is not
  // formed because it could overflow. With size 10, offset 8 and length 3, the test is 3 <= 2 and
  // fails.
  bool fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
  // The bounds test comes before the allocation, so a length claimed by the input cannot allocate
  // more than the source holds. A length of 0 within bounds gives an empty vector, which differs
  // from nothing.
  std::optional<std::vector<std::uint8_t>> bytes(std::uint64_t offset, std::uint64_t length) const {
    if (!fits(offset, length)) return std::nullopt;
    std::vector<std::uint8_t> out(length);
    if (!read(offset, out)) return std::nullopt;
    return out;
  }
};

// Borrows the bytes without copying them, so they must outlive this object.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (!fits(offset, out.size())) return false;
    if (out.empty()) return true;  // an empty source has no data pointer to copy from
    std::memcpy(out.data(), data_.data() + offset, out.size());
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
};

// A file read through one 8 KB window: the small reads of a container walk
// mostly fall into the window already read.
class FileSource : public ByteSource {
 public:
  // Accepts regular files only, because the size from `fstat` is what later reads are checked
  // against. The size is taken once, here.
  static std::optional<FileSource> open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
  }
  // Leaves -1 in the source object so that its destructor does not close the descriptor now owned
  // here. The window is not carried over; the new object starts with an empty one.
  FileSource(FileSource&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  FileSource(const FileSource&) = delete;
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (!fits(offset, out.size())) return false;
    // A read larger than the window goes straight to the file and leaves the window as it was.
    if (out.size() > read_buffer_size) return read_direct(offset, out);
    // Refills unless the whole range lies in the window. The new window starts at `offset` and is
    // cut at the end of the file: in a file of 10000 bytes, a read at 9000 loads 1000. `fits` has
    // passed, so the new window covers the request.
    if (offset < window_start_ || offset + out.size() > window_start_ + window_.size()) {
      window_.resize(std::min<std::uint64_t>(read_buffer_size, size_ - offset));
      if (!read_direct(offset, window_)) {
        // A failed refill may have overwritten part of the window; emptying it makes the next read
        // of any bytes load again instead of serving that content.
        window_.clear();
        return false;
      }
      window_start_ = offset;
    }
    std::memcpy(out.data(), window_.data() + (offset - window_start_), out.size());
    return true;
  }

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // `pread` may return fewer bytes than asked, so this loops until `out` is full. An interrupted
  // call is repeated; a return of 0, as when the file has become shorter than `size_`, counts as
  // failure.
  bool read_direct(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
  // Changed by the const `read`, so one object must not be read from two threads at once.
  mutable std::vector<std::uint8_t> window_;
  mutable std::uint64_t window_start_ = 0;
};

// A window [base, base+length) of another source.
class SubSource : public ByteSource {
 public:
  // A window that does not fit the parent becomes empty rather than shortened, so a read of any
  // bytes from it fails. The parent is held by reference and must outlive this object.
  SubSource(const ByteSource& parent, std::uint64_t base, std::uint64_t length)
      : parent_(parent), base_(base), length_(parent.fits(base, length) ? length : 0) {}
  std::uint64_t size() const override { return length_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // The test against the window's own length keeps a read from reaching parent bytes outside it,
    // even where the parent could serve them.
    return fits(offset, out.size()) && parent_.read(base_ + offset, out);
  }

 private:
  const ByteSource& parent_;
  std::uint64_t base_;
  std::uint64_t length_;
};

// Folds the bytes from the most significant one down, so little endian walks from the back. The
// bytes 12 34 (hex) give 0x3412 little endian and 0x1234 big endian. More than 8 bytes would lose
// the upper ones.
std::uint64_t decode(std::span<const std::uint8_t> b, bool little) {
  std::uint64_t v = 0;
  if (little)
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  else
    for (auto c : b) v = (v << 8) | c;
  return v;
}

// `width` may be at most 8; a wider or out-of-range read gives nothing.
std::optional<std::uint64_t> read_uint(const ByteSource& src, std::uint64_t offset, std::size_t width, bool little) {
  std::array<std::uint8_t, 8> buf{};
  if (width > buf.size() || !src.read(offset, std::span(buf.data(), width))) return std::nullopt;
  return decode(std::span(buf.data(), width), little);
}

// The length comes from the view, so a magic that contains NUL bytes must be passed with an
// explicit length, or it would end at the first NUL.
bool has_magic(const ByteSource& src, std::uint64_t offset, std::string_view magic) {
  auto b = src.bytes(offset, magic.size());
  return b && std::memcmp(b->data(), magic.data(), magic.size()) == 0;
}

// ---------------------------------------------------------------- TIFF

std::size_t type_size(std::uint16_t type) {
  // 0 stands for an unknown type, and `directory` skips such fields because their length cannot be
  // worked out.
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;  // 13: IFD pointer
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// The state of one TIFF block, shared by its directories. Offsets stored in the block are used as
// offsets into `src`, so `src` must begin at the TIFF header.
struct TiffReader {
  const ByteSource& src;
  bool little = true;
  std::set<std::uint64_t> visited;
  // Counts down over all directories read through this object, so splitting values among them does
  // not raise the limit.
  std::uint64_t value_bytes_left = max_total_value_bytes;

  // The fields of the directory at `offset`; nothing when its entry count cannot be read.
  std::optional<std::vector<ExifField>> directory(std::uint64_t offset) {
    // A pointer back to a directory already tried gives nothing, so no directory is parsed twice.
    if (!visited.insert(offset).second) return std::nullopt;
    auto count = read_uint(src, offset, 2, little);
    if (!count) return std::nullopt;
    std::vector<ExifField> fields;
    // The 16-bit count can claim 65535 entries; those beyond the cap are not read.
    const std::size_t n = std::min<std::size_t>(*count, max_fields_per_directory);
    for (std::size_t i = 0; i < n; ++i) {
      // Entries of 12 bytes follow the 2-byte count: tag at 0, type at 2, count at 4, value or
      // offset at 8. For a directory at 8, entry 1 starts at 8 + 2 + 12 = 22.
      const std::uint64_t entry = offset + 2 + 12 * i;
      auto raw = src.bytes(entry, 12);
      // A directory cut short keeps the entries read so far.
      if (!raw) break;
      std::span<const std::uint8_t> e(*raw);
      ExifField f;
      f.tag = static_cast<std::uint16_t>(decode(e.subspan(0, 2), little));
      f.type = static_cast<std::uint16_t>(decode(e.subspan(2, 2), little));
      f.count = static_cast<std::uint32_t>(decode(e.subspan(4, 4), little));
      f.little_endian = little;
      const std::size_t unit = type_size(f.type);
      if (unit == 0) continue;
      // Computed in 64 bits, since a 32-bit count times a unit of up to 8 can exceed 32 bits and
      // would then slip under the limits below.
      const std::uint64_t total = std::uint64_t{f.count} * unit;
      if (total > max_value_bytes || total > value_bytes_left) continue;
      // Charged before the value is read, so a field whose value turns out to be out of bounds
      // uses up budget too.
      value_bytes_left -= total;
      // A value of up to 4 bytes stands in the entry itself, starting at its first value byte in
      // either byte order. Two shorts (4 bytes) are taken from here, while one rational (8 bytes)
      // is found through the offset.
      if (total <= 4) {
        f.data.assign(e.begin() + 8, e.begin() + 8 + static_cast<std::ptrdiff_t>(total));
      } else {
        auto value = src.bytes(decode(e.subspan(8, 4), little), total);
        if (!value) continue;
        f.data = std::move(*value);
      }
      fields.push_back(std::move(f));
    }
    return fields;
  }

  // Follows the pointer held by the first field with this tag. A missing, non-integer, empty or
  // negative pointer, or an unreadable directory, gives an empty list, so a block without EXIF or
  // GPS data still parses.
  std::vector<ExifField> sub_directory(const std::vector<ExifField>& parent, std::uint16_t tag) {
    for (const auto& f : parent) {
      if (f.tag != tag) continue;
      auto offsets = f.integers();
      if (!offsets || offsets->empty() || (*offsets)[0] < 0) return {};
      return directory(static_cast<std::uint64_t>((*offsets)[0])).value_or(std::vector<ExifField>{});
    }
    return {};
  }
};

Result<ExifData> parse_tiff(const ByteSource& src) {
  // The header has 8 bytes: byte order mark and magic in the first four, then the offset of the
  // first directory in that byte order.
  auto order = src.bytes(0, 4);
  if (!order) return fail("EXIF block too short");
  bool little;
  if (std::memcmp(order->data(), "II*\0", 4) == 0) little = true;
  else if (std::memcmp(order->data(), "MM\0*", 4) == 0) little = false;
  else return fail("EXIF block without a TIFF header");
  TiffReader reader{src, little, {}, max_total_value_bytes};
  auto ifd0 = read_uint(src, 4, 4, little);
  if (!ifd0) return fail("EXIF block too short");
  // Only this directory has to be readable for the parse to succeed. A link to a further directory
  // after its entries is not followed.
  auto primary = reader.directory(*ifd0);
  if (!primary) return fail("EXIF directory out of bounds");
  ExifData data;
  data.primary = std::move(*primary);
  data.exif = reader.sub_directory(data.primary, exif_tag::exif_ifd);
  data.gps = reader.sub_directory(data.primary, exif_tag::gps_ifd);
  return data;
}

// A block that may start with the APP1 identifier "Exif\0\0" before its TIFF header.
Result<ExifData> parse_block(const ByteSource& src, std::uint64_t offset, std::uint64_t length) {
  // The identifier is looked up in `src`, which may continue past the block, so `length >= 6` is
  // needed as well; without it the subtraction below could wrap.
  if (has_magic(src, offset, std::string_view("Exif\0\0", 6)) && length >= 6) {
    offset += 6;
    length -= 6;
  }
  // TIFF offsets count from the TIFF header, so the block becomes a source of its own. That also
  // keeps its offsets from reaching other parts of the container.
  SubSource block(src, offset, length);
  return parse_tiff(block);
}

// ---------------------------------------------------------------- containers

Result<ExifData> from_jpeg(const ByteSource& src) {
  // Skips the 2-byte start-of-image marker that `read_exif` has matched.
  std::uint64_t pos = 2;
  for (std::size_t guard = 0; guard < max_boxes; ++guard) {
    auto marker = src.bytes(pos, 2);
    if (!marker || (*marker)[0] != 0xFF) break;
    const std::uint8_t m = (*marker)[1];
    if (m == 0xFF) {  // fill byte
      // Moves by one byte only, because the second 0xFF may itself be the first byte of the real
      // marker.
      ++pos;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) break;  // end of image, start of scan: no more metadata
    // These markers (TEM and RST0 to RST7) stand alone; reading a length after them would misplace
    // the walk.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    // The length is big endian and includes its own 2 bytes, so a value below 2 would wrap in the
    // subtraction. With a marker at 100 and length 8, the data starts at 104, has 6 bytes, and the
    // next marker is at 110.
    auto length = read_uint(src, pos + 2, 2, false);
    if (!length || *length < 2) break;
    const std::uint64_t data = pos + 4;
    const std::uint64_t size = *length - 2;
    // APP1 segments also carry other data, such as XMP, so the identifier decides. One that does
    // not match, or has nothing after the identifier, is stepped over and a later one may still
    // match.
    if (m == 0xE1 && size > 6 && has_magic(src, data, std::string_view("Exif\0\0", 6)))
      return parse_block(src, data, size);
    pos = data + size;
  }
  return fail("no EXIF data");
}

Result<ExifData> from_png(const ByteSource& src) {
  // Skips the 8-byte PNG signature.
  std::uint64_t pos = 8;
  for (std::size_t guard = 0; guard < max_boxes * 16; ++guard) {
    auto length = read_uint(src, pos, 4, false);
    auto type = src.bytes(pos + 4, 4);
    if (!length || !type) break;
    const std::string_view t(reinterpret_cast<const char*>(type->data()), 4);
    if (t == "eXIf") {
      if (*length > max_embedded_block) break;
      return parse_block(src, pos + 8, *length);
    }
    if (t == "IEND") break;
    // Length, type and CRC take 4 bytes each and are not part of the stored length: a 13-byte
    // chunk at 8 is followed by one at 33. The CRC is not checked.
    pos += 12 + *length;
  }
  return fail("no EXIF data");
}

Result<ExifData> from_webp(const ByteSource& src) {
  // Skips "RIFF", the 4-byte file size and "WEBP".
  std::uint64_t pos = 12;
  for (std::size_t guard = 0; guard < max_boxes; ++guard) {
    auto type = src.bytes(pos, 4);
    auto length = read_uint(src, pos + 4, 4, true);
    if (!length || !type) break;
    if (std::memcmp(type->data(), "EXIF", 4) == 0) {
      if (*length > max_embedded_block) break;
      return parse_block(src, pos + 8, *length);
    }
    // RIFF chunks are padded to an even length, and the pad byte is not counted in the stored one:
    // length 5 moves on by 8 + 5 + 1 = 14.
    pos += 8 + *length + (*length & 1);
  }
  return fail("no EXIF data");
}

// ---- HEIF: ISO base media boxes

struct Box {
  std::string type;
  std::uint64_t body = 0;  // offset of the content (after the header)
  std::uint64_t end = 0;   // offset after the box
};

// The boxes directly inside [begin, end).
std::vector<Box> child_boxes(const ByteSource& src, std::uint64_t begin, std::uint64_t end) {
  std::vector<Box> boxes;
  std::uint64_t pos = begin;
  while (pos + 8 <= end && boxes.size() < max_boxes) {
    auto size = read_uint(src, pos, 4, false);
    auto type = src.bytes(pos + 4, 4);
    if (!size || !type) break;
    Box box;
    box.type.assign(type->begin(), type->end());
    std::uint64_t total = *size;
    box.body = pos + 8;
    // A size of 1 means that a 64-bit size follows the type, which moves the content 8 bytes
    // further; a size of 0 means that the box runs to the end of the enclosing range.
    if (total == 1) {
      auto large = read_uint(src, pos + 8, 8, false);
      if (!large) break;
      total = *large;
      box.body = pos + 16;
    } else if (total == 0) {
      total = end - pos;
    }
    // The size includes the header, so a smaller one is refused; this keeps `body <= end` and
    // makes each step move forward. A box reaching past the range ends the list, and the boxes
    // before it are kept.
    if (total < box.body - pos || total > end - pos) break;
    box.end = pos + total;
    boxes.push_back(box);
    pos = box.end;
  }
  return boxes;
}

// The pointer leads into `boxes`, so that vector must stay alive and unchanged while it is used.
const Box* find_box(const std::vector<Box>& boxes, std::string_view type) {
  for (const auto& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

bool is_heif_brand(std::string_view brand) {
  static constexpr std::string_view brands[] = {"heic", "heix", "hevc", "heim", "heis", "hevm",
                                                "hevs", "mif1", "msf1", "avif", "avis", "mif2"};
  return std::ranges::find(brands, brand) != std::end(brands);
}

bool is_heif(const ByteSource& src) {
  if (!has_magic(src, 4, "ftyp")) return false;
  auto size = read_uint(src, 0, 4, false);
  // 16 bytes are the box header, the major brand and the minor version; the compatible brands fill
  // the rest.
  if (!size || *size < 16 || !src.fits(0, *size)) return false;
  // Looks at the major brand at 8 and the compatible ones from 16 on, so a file with another major
  // brand still counts when it lists one of the known brands.
  for (std::uint64_t off = 8; off + 4 <= *size; off += 4) {
    if (off == 12) continue;  // minor version
    auto brand = src.bytes(off, 4);
    if (brand && is_heif_brand(std::string_view(reinterpret_cast<const char*>(brand->data()), 4))) return true;
  }
  return false;
}

// The id of the item of type "Exif" listed in `iinf`.
std::optional<std::uint32_t> exif_item_id(const ByteSource& src, const Box& iinf) {
  auto version = read_uint(src, iinf.body, 1, false);
  if (!version) return std::nullopt;
  // After the version byte and 3 flag bytes comes the entry count, 2 bytes in version 0 and 4
  // otherwise. The count is skipped rather than used: the entries are boxes and run to the end of
  // `iinf`.
  const std::uint64_t entries = iinf.body + 4 + (*version == 0 ? 2 : 4);
  for (const auto& infe : child_boxes(src, entries, iinf.end)) {
    if (infe.type != "infe") continue;
    auto v = read_uint(src, infe.body, 1, false);
    // Entries before version 2 have no 4-character item type to compare.
    if (!v || *v < 2) continue;
    const std::size_t id_width = *v == 2 ? 2 : 4;
    auto id = read_uint(src, infe.body + 4, id_width, false);
    // The 2 bytes between id and type are the protection index. In version 2 the id is at body + 4
    // and the type at body + 8.
    auto type = src.bytes(infe.body + 4 + id_width + 2, 4);
    if (id && type && std::memcmp(type->data(), "Exif", 4) == 0) return static_cast<std::uint32_t>(*id);
  }
  return std::nullopt;
}

// The bytes of item `id` as `iloc` places them (in the file, or in `idat`).
std::optional<std::vector<std::uint8_t>> item_bytes(const ByteSource& src, const Box& iloc, const Box* idat,
                                                    std::uint32_t id) {
  std::uint64_t pos = iloc.body;
  auto version = read_uint(src, pos, 1, false);
  auto sizes = read_uint(src, pos + 4, 2, false);
  if (!version || !sizes || *version > 2) return std::nullopt;
  // Two bytes pack four field widths of 4 bits each. 0x4400 means 4-byte offsets, 4-byte lengths,
  // and no base offset or index.
  const std::size_t offset_size = (*sizes >> 12) & 0xF, length_size = (*sizes >> 8) & 0xF;
  const std::size_t base_size = (*sizes >> 4) & 0xF;
  // In version 0 the low 4 bits are reserved, so they must not be taken as a width.
  const std::size_t index_size = (*version == 1 || *version == 2) ? (*sizes & 0xF) : 0;
  pos += 6;
  // The item count and the item ids share this width.
  const std::size_t count_width = *version < 2 ? 2 : 4;
  auto count = read_uint(src, pos, count_width, false);
  if (!count) return std::nullopt;
  pos += count_width;
  // Reads one field at `pos` and moves past it. Width 0 means the field is absent and counts as 0;
  // widths other than 0, 4 and 8 are refused, which ends the whole lookup.
  auto field = [&](std::size_t width) -> std::optional<std::uint64_t> {
    if (width == 0) return 0;
    if (width != 4 && width != 8) return std::nullopt;
    auto v = read_uint(src, pos, width, false);
    pos += width;
    return v;
  };
  std::size_t budget = max_boxes * 16;  // extents read in all, whatever the counts claim
  for (std::uint64_t i = 0; i < *count && pos < iloc.end; ++i) {
    auto item = read_uint(src, pos, count_width, false);
    if (!item) return std::nullopt;
    pos += count_width;
    std::uint64_t method = 0;
    if (*version == 1 || *version == 2) {
      auto m = read_uint(src, pos, 2, false);
      if (!m) return std::nullopt;
      // The low 4 bits tell what the offsets count from: 0 is the file, 1 the content of `idat`.
      // The wanted item is refused with any other method, or with 1 when there is no `idat`.
      method = *m & 0xF;
      pos += 2;
    }
    pos += 2;  // data reference index
    auto base = field(base_size);
    auto extents = read_uint(src, pos, 2, false);
    if (!base || !extents) return std::nullopt;
    pos += 2;
    std::vector<std::uint8_t> out;
    for (std::uint64_t e = 0; e < *extents; ++e) {
      if (budget-- == 0 || pos > iloc.end) return std::nullopt;
      if (index_size && !field(index_size)) return std::nullopt;
      auto offset = field(offset_size);
      auto length = field(length_size);
      if (!offset || !length) return std::nullopt;
      // The fields of other items are read before this point because entries vary in length and
      // `pos` has to arrive at the next one.
      if (*item != id) continue;
      // The length is limited on its own first, so the sum after it cannot overflow.
      if (*length > max_embedded_block || out.size() + *length > max_embedded_block) return std::nullopt;
      std::optional<std::vector<std::uint8_t>> part;
      if (method == 0) part = src.bytes(*base + *offset, *length);
      else if (method == 1 && idat) part = SubSource(src, idat->body, idat->end - idat->body).bytes(*base + *offset, *length);
      if (!part) return std::nullopt;
      out.insert(out.end(), part->begin(), part->end());
    }
    // An item without extents comes back empty; `from_heif` then fails to read its 4-byte prefix
    // and reports it as malformed.
    if (*item == id) return out;
  }
  return std::nullopt;
}

Result<ExifData> from_heif(const ByteSource& src) {
  auto top = child_boxes(src, 0, src.size());
  const Box* meta = find_box(top, "meta");
  if (!meta) return fail("no EXIF data");
  // `meta` has 4 bytes of version and flags before its child boxes.
  auto inner = child_boxes(src, meta->body + 4, meta->end);
  const Box* iinf = find_box(inner, "iinf");
  const Box* iloc = find_box(inner, "iloc");
  if (!iinf || !iloc) return fail("no EXIF data");
  auto id = exif_item_id(src, *iinf);
  if (!id) return fail("no EXIF data");
  auto item = item_bytes(src, *iloc, find_box(inner, "idat"), *id);
  if (!item) return fail("EXIF item out of bounds");
  // The item starts with the offset of the TIFF header after this field.
  MemorySource payload(*item);
  auto skip = read_uint(payload, 0, 4, false);
  // Four bytes have been read when the second test runs, so `size() - 4` cannot wrap. For an item
  // of 100 bytes with `skip` 6, the TIFF data starts at 10 and has 90 bytes.
  if (!skip || *skip > item->size() - 4) return fail("EXIF item malformed");
  return parse_block(payload, 4 + *skip, item->size() - 4 - *skip);
}

Result<ExifData> read_exif(const ByteSource& src) {
  // A file shorter than 12 bytes gives a shorter head, and `starts` checks the length before it
  // compares, so such a file ends as an unknown container.
  auto head = src.bytes(0, std::min<std::uint64_t>(12, src.size()));
  if (!head) return fail("unreadable file");
  const std::vector<std::uint8_t>& h = *head;
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return h.size() >= at + magic.size() && std::memcmp(h.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8")) return from_jpeg(src);
  if (starts("\x89PNG\r\n\x1A\n")) return from_png(src);
  if (starts("RIFF") && starts("WEBP", 8)) return from_webp(src);
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return parse_tiff(src);
  // Tried last because it reads from the source again: the brand that decides may lie beyond the
  // 12 bytes in `head`.
  if (is_heif(src)) return from_heif(src);
  return fail("not a known image container");
}

}  // namespace

// One ASCII field can hold several NUL-terminated strings: "A\0B\0" gives "A" and "B", and "A\0\0"
// gives "A" and an empty string. A tail without its NUL is kept as the last string.
std::optional<std::vector<std::string>> ExifField::strings() const {
  if (!is(ExifType::ascii) || data.empty()) return std::nullopt;
  std::vector<std::string> out;
  std::string current;
  for (auto c : data) {
    if (c == 0) {
      out.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next one is
      // collected.
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  if (out.empty()) return std::nullopt;
  return out;
}

// Types 1 and 7 are read as unsigned bytes and 13 as a 4-byte offset; types that are not integers
// give nothing. A field without data gives an empty list, so callers must check before taking the
// first element. Trailing bytes that do not fill a unit are ignored.
std::optional<std::vector<std::int64_t>> ExifField::integers() const {
  std::size_t unit = 0;
  bool is_signed = false;
  switch (type) {
    case 1: case 7: unit = 1; break;
    case 6: unit = 1; is_signed = true; break;
    case 3: unit = 2; break;
    case 8: unit = 2; is_signed = true; break;
    case 4: case 13: unit = 4; break;
    case 9: unit = 4; is_signed = true; break;
    default: return std::nullopt;
  }
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i + unit <= data.size(); i += unit) {
    std::uint64_t v = decode(std::span(data).subspan(i, unit), little_endian);
    if (is_signed) {
      // Extends the sign for any width by flipping the sign bit and subtracting its weight. For
      // the byte 0xFF, the sign is 0x80, the flip gives 127, and 127 - 128 = -1.
      const std::uint64_t sign = std::uint64_t{1} << (unit * 8 - 1);
      out.push_back(static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign));
    } else {
      out.push_back(static_cast<std::int64_t>(v));
    }
  }
  return out;
}

std::optional<std::vector<double>> ExifField::rationals() const {
  if (!is(ExifType::rational) && !is(ExifType::srational)) return std::nullopt;
  const bool is_signed = is(ExifType::srational);
  std::vector<double> out;
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    auto num = decode(std::span(data).subspan(i, 4), little_endian);
    auto den = decode(std::span(data).subspan(i + 4, 4), little_endian);
    // The cast to 32 bits turns the unsigned decode into the signed value: 0xFFFFFFFF becomes -1.
    double n = is_signed ? static_cast<double>(static_cast<std::int32_t>(num)) : static_cast<double>(num);
    double d = is_signed ? static_cast<double>(static_cast<std::int32_t>(den)) : static_cast<double>(den);
    // A zero denominator gives NaN instead of dropping the entry, so the later values keep their
    // positions. Callers have to test for it.
    out.push_back(d == 0 ? std::numeric_limits<double>::quiet_NaN() : n / d);
  }
  return out;
}

// Returns the first field with the tag. The pointer leads into this object and is valid only while
// its field lists stay unchanged.
const ExifField* ExifData::find(ExifDirectory dir, std::uint16_t tag) const {
  const auto& fields = dir == ExifDirectory::primary ? primary : dir == ExifDirectory::exif ? exif : gps;
  for (const auto& f : fields)
    if (f.tag == tag) return &f;
  return nullptr;
}

// The file is closed on return; the result stays usable because the fields hold their own bytes.
Result<ExifData> read_exif_file(const std::filesystem::path& path) {
  auto file = FileSource::open(path);
  if (!file) return fail(fmt::format("cannot open {}", path.string()));
  return read_exif(*file);
}

// The temporary source only borrows `bytes` and lasts until the call returns, which is enough
// since the result keeps no reference to it.
Result<ExifData> read_exif_bytes(const std::vector<std::uint8_t>& bytes) { return read_exif(MemorySource(bytes)); }

}  // namespace tovimar
