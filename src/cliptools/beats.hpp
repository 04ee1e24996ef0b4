#pragma once
// Beat detection for the editor's beat grid: the tempo, the beats and the bar
// downbeats of a file's audio.
//
// The audio is decoded by ffmpeg to mono 22,050 Hz 32-bit floats and consumed
// as it arrives (only the onset envelope is kept): a spectral-flux onset
// envelope (2,048-sample periodic Hann frames, hop 512), a tempo chosen by
// autocorrelation with a preference around 120 BPM and refined between lags,
// beats tracked by dynamic programming, and the downbeat phase that carries the
// most onset energy. Silence has no beats. Results are cached per file version
// in the cache folder's `beats`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct BeatGrid {
  double bpm = 0.0;  // one decimal; 0.0 when the audio is too short or silent
  std::vector<double> beat_times;      // seconds, ascending, milliseconds
  std::vector<double> downbeat_times;  // every fourth beat from the strongest phase

  bool operator==(const BeatGrid&) const = default;
};

inline constexpr int beat_sample_rate = 22050;
inline constexpr std::size_t beat_frame_length = 2048;
inline constexpr std::size_t beat_hop = 512;

// The compact JSON text {"bpm":..,"beat_times":[..],"downbeat_times":[..]}.
std::string beat_grid_text(const BeatGrid& grid);
// Reads a cache file's text: the object form (keys in any order, unknown keys
// skipped, each of the three exactly once) or the array form [bpm, beats, downbeats].
Result<BeatGrid> parse_beat_grid(std::string_view text);

// The spectral-flux onset envelope, fed with samples as they are decoded.
class OnsetEnvelope {
 public:
  OnsetEnvelope();
  void push(const float* samples, std::size_t count);
  // Raw little-endian 32-bit float bytes; a partial sample waits for the next piece.
  void push_bytes(std::string_view bytes);

  std::size_t sample_count() const { return samples_seen_; }
  float peak() const { return peak_; }
  const std::vector<float>& onsets() const { return onsets_; }

 private:
  void frame(const float* samples);

  std::vector<float> window_;    // periodic Hann
  std::vector<float> pending_;   // samples not yet past every frame that covers them
  std::size_t pending_start_ = 0;
  std::vector<double> previous_;  // log magnitudes of the last frame
  std::vector<float> onsets_;
  std::string partial_bytes_;
  std::size_t samples_seen_ = 0;
  float peak_ = 0.0f;
};

// The grid from an onset envelope (one value per hop): tempo, beats, downbeats.
BeatGrid beats_from_onsets(const std::vector<float>& onsets);

// Decodes `path` with ffmpeg and analyses it. Errors: "ffmpeg 启动失败（确认已安装 ffmpeg）：{}",
// "解码音频失败（格式不支持？）", "音频为空".
Result<BeatGrid> beat_track(const fs::path& path);

// The whole request: "音频文件不存在" for anything but an existing regular file;
// otherwise the cached grid of this file version, or a fresh analysis that is
// then cached. Without a cache folder it analyses every time.
Result<BeatGrid> detect_beats(const std::string& path, const std::optional<fs::path>& cache_dir);

}  // namespace tovimar
