#pragma once
// Speech audio files: RIFF/WAVE with integer PCM samples. Narration, reference
// recordings and the cloned voice sample are mono, 24,000 Hz, 16-bit.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

inline constexpr int speech_sample_rate = 24000;

struct WavFormat {
  int channels = 0;
  int sample_rate = 0;
  int bits = 0;
};

struct WavAudio {
  WavFormat format;
  std::vector<float> samples;  // in file order (channels interleaved), in -1..1
};

// Every sample of an integer PCM WAV file scaled by its bit depth (8-bit samples
// are unsigned around 128). Floating-point or malformed files are refused.
Result<WavAudio> read_wav(const fs::path& path);
Result<WavAudio> parse_wav(std::string_view bytes);
Result<std::vector<float>> read_wav_samples(const fs::path& path);

// The 44-byte header and 16-bit samples of a mono 24,000 Hz file; each sample
// clamped to -1..1 and scaled by 32,767 (a NaN becomes 0).
std::string tts_wav_bytes(std::span<const float> samples);

}  // namespace tovimar
