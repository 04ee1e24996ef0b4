/*
 * Hashes a text in a single pass and formats the 64-bit result as fixed-width hexadecimal. The
 * state absorbs the input as little-endian 8-byte words, then a closing word made of the leftover
 * bytes and the length, and is mixed further before it is folded into one number.
 */
#include "library/path_hash.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tovimar {

namespace {

// `b` must lie in 1 to 63: a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t full = n & ~std::size_t(7);
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + j];
    s.absorb(m);
  }
  // Absorbed even when no bytes are left over. With n = 11, bytes 8 to 10 fill bits 0 to 23 and
  // the length 11 sits in the top byte.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t j = 0; j < (n & 7); ++j) last |= std::uint64_t(p[full + j]) << (8 * j);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string path_hash(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xff));
  return fmt::format("{:016x}", siphash13(bytes));
}

}  // namespace tovimar
