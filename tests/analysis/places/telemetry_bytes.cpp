/*
 * Writes telemetry test data byte by byte, so that the tests control each header and length
 * themselves. Small builders return byte vectors that nest: a finished record or field becomes the
 * payload of the next one. GPMF numbers go out big-endian, protocol-buffers doubles little-endian,
 * and neither depends on the byte order of the host.
 */
#include "analysis/places/telemetry_bytes.hpp"

#include <cstring>

namespace tovimar::test {

namespace {

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// The header is written as given and not checked against the payload, so tests can build records
// that contradict themselves. The padding is not counted in it.
Bytes gpmf_record(std::string_view key, char type, std::uint8_t size, std::uint16_t repeat, const Bytes& payload) {
  Bytes out(key.begin(), key.end());
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(size);
  out.push_back(static_cast<std::uint8_t>(repeat >> 8));
  out.push_back(static_cast<std::uint8_t>(repeat & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

Bytes gpmf_nest(std::string_view key, const Bytes& records) {
  // The length goes into the 16-bit repeat with structure size 1, so a list can hold at most 65535
  // bytes.
  return gpmf_record(key, 0, 1, static_cast<std::uint16_t>(records.size()), records);
}

Bytes be32(std::initializer_list<std::int64_t> values) {
  Bytes out;
  for (auto v : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> shift) & 0xFF));
  return out;
}

Bytes be16(std::initializer_list<std::int64_t> values) {
  Bytes out;
  for (auto v : values) {
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFF));
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes pb_varint_field(std::uint64_t number, std::uint64_t value) {
  Bytes out;
  put_varint(out, number << 3);
  put_varint(out, value);
  return out;
}

Bytes pb_double_field(std::uint64_t number, double value) {
  Bytes out;
  // The low three bits of the tag are the wire type: 1 for eight fixed bytes, 2 for a length and
  // bytes.
  put_varint(out, (number << 3) | 1);
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

Bytes pb_bytes_field(std::uint64_t number, const Bytes& value) {
  Bytes out;
  put_varint(out, (number << 3) | 2);
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace tovimar::test
