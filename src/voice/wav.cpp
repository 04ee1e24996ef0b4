/*
 * Reads integer PCM WAV bytes into floats and writes speech samples as WAV bytes. Parsing walks
 * the chunks in file order, skips those it does not know, and needs the format chunk before the
 * sample data, since the bit depth decides how bytes become samples; it returns at the first data
 * chunk. Numbers are put together and taken apart byte by byte, so the host's byte order does not
 * matter.
 */
#include "voice/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/atomic_file.hpp"

namespace tovimar {

namespace {

// WAV numbers are little-endian, so the highest byte is taken in first. The caller must have made
// sure that four bytes exist at `at`.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

Result<WavAudio> parse_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail("WAV: not a RIFF/WAVE file");
  std::size_t at = 12;
  std::optional<WavFormat> format;
  while (at + 8 <= b.size()) {
    std::string_view id = b.substr(at, 4);
    std::size_t size = u32_at(b, at + 4);
    std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + size > b.size()) return fail("WAV: short format chunk");
      std::uint16_t tag = u16_at(b, body);
      // The sub-format starts at byte 24 of the chunk, so its tag can be read only when 26 bytes
      // are there.
      if (tag == 0xFFFE && size >= 26) tag = u16_at(b, body + 24);  // extensible: the sub-format's tag
      if (tag == 3) return fail("WAV: floating-point samples are not supported");
      if (tag != 1) return fail("WAV: unsupported sample format");
      WavFormat f{u16_at(b, body + 2), static_cast<int>(u32_at(b, body + 4)), u16_at(b, body + 14)};
      if (f.channels < 1 || (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32))
        return fail("WAV: unsupported sample layout");
      format = f;
    } else if (id == "data") {
      if (!format) return fail("WAV: data before the format chunk");
      // A streaming writer that never filled in the size leaves 0 or the largest
      // value: take what is there. Any other size must be there in full, so a
      // truncated file is not taken for a shorter one.
      std::size_t length = size;
      if (size == 0 || size == 0xFFFFFFFFu) length = b.size() - body;
      else if (size > b.size() - body) return fail("WAV: the data chunk is cut short");
      const std::size_t width = static_cast<std::size_t>(format->bits / 8);
      const double scale = std::ldexp(1.0, -(format->bits - 1));
      // Full scale is 2^(bits-1): 16-bit -32768 becomes -1 and 32767 becomes about 0.99997.
      WavAudio audio{*format, {}};
      audio.samples.reserve(length / width);
      // Channels are not split here, and a last sample with bytes missing is dropped.
      for (std::size_t p = body; p + width <= body + length; p += width) {
        std::int64_t v;
        if (width == 1) {
          v = static_cast<std::int64_t>(static_cast<unsigned char>(b[p])) - 128;
        } else {
          std::uint32_t raw = 0;
          for (std::size_t i = width; i-- > 0;) raw = (raw << 8) | static_cast<unsigned char>(b[p + i]);
          raw <<= 8 * (4 - width);  // sign-extend through the top bits
          // 24-bit 0xFFFFFE has become 0xFFFFFE00, which is -512 as a signed number, and shifting
          // back by 8 gives -2.
          v = static_cast<std::int32_t>(raw) >> (8 * (4 - width));
        }
        audio.samples.push_back(static_cast<float>(static_cast<double>(v) * scale));
      }
      return audio;
    }
    // Chunks start at even offsets, so one of odd size is followed by a padding byte: size 5 moves
    // on by 6.
    at = body + size + (size & 1);
  }
  return fail(format ? "WAV: no data chunk" : "WAV: no format chunk");
}

Result<WavAudio> read_wav(const fs::path& path) {
  auto bytes = TRY(read_whole_file(path));
  return parse_wav(bytes);
}

Result<std::vector<float>> read_wav_samples(const fs::path& path) {
  auto audio = TRY(read_wav(path));
  return std::move(audio.samples);
}

std::string tts_wav_bytes(std::span<const float> samples) {
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  // The RIFF size leaves out the first eight bytes: 44 + data - 8.
  put_u32(out, 36 + data);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, speech_sample_rate);
  put_u32(out, speech_sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data);
  for (float s : samples) {
    double v = std::isnan(s) ? 0.0 : std::clamp(static_cast<double>(s), -1.0, 1.0) * 32767.0;
    // Truncation goes toward zero: 0.5 gives 16383.5 and is stored as 16383, and -1 is stored as
    // -32767.
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(std::clamp(v, -32768.0, 32767.0)))));
  }
  return out;
}

}  // namespace tovimar
