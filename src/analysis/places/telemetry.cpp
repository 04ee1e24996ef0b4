/*
 * Searches two binary telemetry formats for the first usable position. The GPMF side walks
 * length-prefixed records and calls itself for nested lists, carrying the fix and scale it has met
 * in the current list forward to the samples that follow. The protocol-buffers side splits a whole
 * message into fields, tests whether they form a coordinate, and otherwise tries each embedded
 * byte range as a message of its own. Both work on views into the caller's buffer and pass a
 * candidate through valid_position before answering.
 */
#include "analysis/places/telemetry.hpp"

#include <cmath>
#include <string_view>
#include <vector>

namespace tovimar {

namespace {

std::uint64_t big_endian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

std::int32_t big_endian_i32(std::span<const std::uint8_t> b) {
  // The cast through uint32_t keeps the bit pattern, so FF FF FF FF becomes -1 and southern and
  // western coordinates keep their sign.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(b.first(4))));
}

bool key_is(std::span<const std::uint8_t> header, std::string_view key) {
  return std::string_view(reinterpret_cast<const char*>(header.data()), 4) == key;
}

// SCAL values by type and structure size; any other combination gives none.
std::vector<double> scale_values(char type, std::size_t size, std::span<const std::uint8_t> payload) {
  std::vector<double> out;
  const bool known = ((type == 's' || type == 'S') && size == 2) || ((type == 'l' || type == 'L') && size == 4);
  if (!known) return out;
  // A tail shorter than one value is ignored: 10 bytes of size 4 give two values.
  for (std::size_t at = 0; at + size <= payload.size(); at += size) {
    const std::uint64_t raw = big_endian(payload.subspan(at, size));
    switch (type) {
      case 's': out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(raw))); break;
      case 'S': out.push_back(static_cast<std::uint16_t>(raw)); break;
      case 'l': out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw))); break;
      default: out.push_back(static_cast<std::uint32_t>(raw)); break;
    }
  }
  return out;
}

// ---- protocol buffers

struct TelemetryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  bool done() const { return at >= bytes.size(); }

  // At most 10 bytes; a value still going on after bit 63 cannot be read.
  std::optional<std::uint64_t> varint() {
    // Seven bits come from each byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300.
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (at >= bytes.size()) return std::nullopt;
      const std::uint8_t b = bytes[at++];
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return value;
    }
    return std::nullopt;
  }

  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
    // The cursor never passes the end, so the subtraction cannot wrap, and comparing in 64 bits
    // before the cast keeps a huge length from being cut down to a small one.
    if (n > bytes.size() - at) return std::nullopt;
    auto out = bytes.subspan(at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    return out;
  }
};

enum class FieldKind { varint, fixed64, bytes, fixed32 };

// Only the member matching kind carries the value; a fixed32 field is stepped over and keeps none.
// The bytes view points into the parsed buffer, so that buffer must outlive the field.
struct ProtoField {
  std::uint64_t number = 0;
  FieldKind kind = FieldKind::varint;
  std::uint64_t varint = 0;
  double fixed64 = 0;
  std::span<const std::uint8_t> bytes;
};

double little_endian_double(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | b[i];
  double d;
  static_assert(sizeof d == sizeof v);
  __builtin_memcpy(&d, &v, sizeof d);
  return d;
}

// All or nothing: one unreadable field discards the whole message. The low three bits of a key are
// the wire type and the rest the field number, so key 0x11 means field 2 as fixed64.
std::optional<std::vector<ProtoField>> parse_message(std::span<const std::uint8_t> bytes) {
  std::vector<ProtoField> fields;
  TelemetryReader r{bytes};
  while (!r.done()) {
    auto key = r.varint();
    if (!key) return std::nullopt;
    ProtoField f;
    f.number = *key >> 3;
    if (f.number == 0) return std::nullopt;
    switch (*key & 7) {
      case 0: {
        auto v = r.varint();
        if (!v) return std::nullopt;
        f.kind = FieldKind::varint;
        f.varint = *v;
        break;
      }
      case 1: {
        auto b = r.take(8);
        if (!b) return std::nullopt;
        f.kind = FieldKind::fixed64;
        f.fixed64 = little_endian_double(*b);
        break;
      }
      case 2: {
        auto n = r.varint();
        if (!n) return std::nullopt;
        auto b = r.take(*n);
        if (!b) return std::nullopt;
        f.kind = FieldKind::bytes;
        f.bytes = *b;
        break;
      }
      case 5: {
        if (!r.take(4)) return std::nullopt;
        f.kind = FieldKind::fixed32;
        break;
      }
      default:
        return std::nullopt;
    }
    fields.push_back(f);
  }
  return fields;
}

std::optional<GpsPosition> coordinate_message(const std::vector<ProtoField>& fields) {
  std::optional<std::uint64_t> unit;
  std::optional<double> lat, lon;
  for (const auto& f : fields) {
    // A repeated field overwrites the earlier value. Any other number or kind, or a unit above 1,
    // rejects the whole message, which keeps unrelated messages with extra fields from passing as
    // coordinates.
    if (f.number == 1 && f.kind == FieldKind::varint && f.varint <= 1) unit = f.varint;
    else if (f.number == 2 && f.kind == FieldKind::fixed64) lat = f.fixed64;
    else if (f.number == 3 && f.kind == FieldKind::fixed64) lon = f.fixed64;
    else return std::nullopt;
  }
  if (!lat || !lon) return std::nullopt;
  double la = *lat, lo = *lon;
  // A missing unit counts as 0. The pair 0.5, 1.0 is then read as radians and becomes about 28.65,
  // 57.30 degrees, while 48.1, 11.6 lies outside the radian range and stays in degrees.
  if (unit.value_or(0) == 0 && std::abs(lo) <= 3.141592653589793 && std::abs(la) <= 1.5707963267948966) {
    la *= 57.29577951308232;
    lo *= 57.29577951308232;
  }
  if (!valid_position(la, lo)) return std::nullopt;
  return GpsPosition{la, lo};
}

}  // namespace

bool valid_position(double lat, double lon) {
  // One coordinate near zero is fine, as on the equator; only both together are refused. NaN and
  // infinity fail here too.
  return std::isfinite(lat) && std::isfinite(lon) && std::abs(lon) <= 180 && std::abs(lat) <= 90 &&
         (std::abs(lat) > 0.0001 || std::abs(lon) > 0.0001);
}

namespace {

std::optional<GpsPosition> gpmf_list(std::span<const std::uint8_t> bytes, int depth) {
  if (bytes.size() < 8) return std::nullopt;
  // Scale and fix belong to this list alone: they affect later records at this level and are not
  // handed down to nested lists.
  std::vector<double> scale;
  std::optional<std::uint32_t> fix;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const auto header = bytes.subspan(at, 8);
    const char type = static_cast<char>(header[4]);
    const std::size_t size = header[5];
    // At most 255 * 65535 = 16711425, so the product cannot overflow.
    const std::size_t length = size * static_cast<std::size_t>(big_endian(header.subspan(6, 2)));
    if (length > bytes.size() - at - 8) return std::nullopt;
    const auto payload = bytes.subspan(at + 8, length);

    if (type == 0) {
      // A nested list that is malformed or has no position answers nothing, and the walk goes on
      // with the next record of this list.
      if (depth < gpmf_max_depth)
        if (auto found = gpmf_list(payload, depth + 1)) return found;
    } else if (key_is(header, "GPSF")) {
      if (type == 'L') fix = length >= 4 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(big_endian(payload.first(4)))) : std::nullopt;
    } else if (key_is(header, "SCAL")) {
      scale = scale_values(type, size, payload);
    } else if ((key_is(header, "GPS5") || key_is(header, "GPS9")) && size >= 8) {
      std::optional<std::uint32_t> applies = fix;
      // GPS9 carries its own fix in bytes 30 and 31 of the sample, so an earlier GPSF is
      // disregarded. With no fix value known, the sample is not skipped.
      if (key_is(header, "GPS9"))
        applies = length >= 32 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(big_endian(payload.subspan(30, 2)))) : std::nullopt;
      if (scale.empty()) return std::nullopt;
      const double lat_scale = scale[0];
      const double lon_scale = scale.size() > 1 ? scale[1] : scale[0];
      const bool skip = (applies && *applies < 2) || lat_scale == 0 || lon_scale == 0;
      if (!skip) {
        if (length < 8) return std::nullopt;
        // A raw value of 481234567 with a scale of 10000000 gives 48.1234567 degrees.
        const double lat = big_endian_i32(payload.first(4)) / lat_scale;
        if (std::isfinite(lat)) {
          const double lon = big_endian_i32(payload.subspan(4, 4)) / lon_scale;
          if (valid_position(lat, lon)) return GpsPosition{lat, lon};
        }
      }
    }
    // The length field leaves out the padding: a 14-byte payload occupies 16 bytes, so the next
    // header is 24 bytes on.
    const std::size_t advance = 8 + ((length + 3) & ~std::size_t{3});
    // The last record may lack its padding. Its payload has been looked at by now, and stopping
    // here keeps the cursor inside the range.
    if (advance > bytes.size() - at) break;
    at += advance;
  }
  return std::nullopt;
}

}  // namespace

std::optional<GpsPosition> gpmf_position(std::span<const std::uint8_t> bytes) { return gpmf_list(bytes, 0); }

std::optional<GpsPosition> djmd_position(std::span<const std::uint8_t> bytes, int depth) {
  auto fields = parse_message(bytes);
  if (!fields) return std::nullopt;
  // The message itself is tested before its children, and before the depth limit, so a coordinate
  // at level 10 is still found.
  if (auto found = coordinate_message(*fields)) return found;
  if (depth >= djmd_max_depth) return std::nullopt;
  for (const auto& f : *fields) {
    if (f.kind != FieldKind::bytes || f.bytes.empty()) continue;
    // The wire format does not tell text from an embedded message, so every byte field is tried;
    // one that does not parse just answers nothing and the next is taken.
    if (auto found = djmd_position(f.bytes, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace tovimar
