#pragma once
// Builders of GPMF records and protocol-buffers messages for the telemetry tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovimar::test {

using Bytes = std::vector<std::uint8_t>;

// A GPMF record (key, value type, structure size, repeat) with its payload padded to 4 bytes.
Bytes gpmf_record(std::string_view key, char type, std::uint8_t size, std::uint16_t repeat, const Bytes& payload);
// A nested list (value type 0) holding the given records.
Bytes gpmf_nest(std::string_view key, const Bytes& records);
Bytes be32(std::initializer_list<std::int64_t> values);
Bytes be16(std::initializer_list<std::int64_t> values);
Bytes concat(std::initializer_list<Bytes> parts);

// Protocol-buffers fields.
Bytes pb_varint_field(std::uint64_t number, std::uint64_t value);
Bytes pb_double_field(std::uint64_t number, double value);
Bytes pb_bytes_field(std::uint64_t number, const Bytes& value);

}  // namespace tovimar::test
