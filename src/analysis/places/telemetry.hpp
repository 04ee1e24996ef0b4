#pragma once
// Positions in the telemetry streams of action cameras and drones, read from
// the raw bytes of the stream's first packets. Both readers take untrusted
// bytes: every length is checked against the range before it is followed,
// nothing is copied, and they answer nothing for anything malformed.
//
// GoPro GPMF ("gpmd" streams): big-endian key-length-value records, each an
// 8-byte header (four-character key, value type, structure size, repeat count)
// and a payload padded to 4 bytes; value type 0 holds a nested list. The first
// usable GPS5/GPS9 sample, divided by the list's SCAL values, is answered;
// samples without a 2D/3D fix (GPSF, or GPS9's own fix field) are skipped.
//
// DJI frame metadata ("djmd" streams): protocol-buffers messages. The first
// message made only of {1: varint unit (0 radians / 1 degrees), 2: fixed64
// latitude, 3: fixed64 longitude} is answered, searched depth-first through
// embedded messages at most 10 levels down.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "analysis/places/position.hpp"

namespace tovimar {

// Nested lists deeper than this are passed over (real streams nest two or
// three levels; the limit keeps a hostile stream from exhausting the stack).
inline constexpr int gpmf_max_depth = 32;
std::optional<GpsPosition> gpmf_position(std::span<const std::uint8_t> bytes);

inline constexpr int djmd_max_depth = 10;
std::optional<GpsPosition> djmd_position(std::span<const std::uint8_t> bytes, int depth = 0);

}  // namespace tovimar
