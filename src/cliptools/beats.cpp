/*
 * Turns a stream of decoded samples into a tempo, beat times and downbeats. detect_beats answers
 * from a cached JSON grid when it can; otherwise beat_track feeds ffmpeg's output piece by piece
 * into an OnsetEnvelope and hands the finished onsets to beats_from_onsets. There choose_tempo
 * supplies the period that track_beats needs, and fitted_period then refines the reported tempo
 * from the beats found. Positions stay frame indices during the analysis, and frame_time converts
 * them to seconds at the end.
 */
#include "cliptools/beats.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "library/file_version.hpp"
#include "media/tools.hpp"
#include "util/atomic_file.hpp"
#include "util/state_file.hpp"
#include "util/process.hpp"
#include "util/start_failure.hpp"

namespace tovimar {

namespace {

constexpr double frames_to_bpm = 2583.984375;  // 22,050 · 60 / 512
constexpr std::size_t bins = beat_frame_length / 2 + 1;
constexpr std::size_t fewest_frames = 8;
constexpr std::size_t fewest_tempo_frames = 13;
constexpr std::size_t shortest_lag = 12;
constexpr std::size_t longest_lag = 52;
constexpr double prior_bpm = 120.0;
// Measured in natural-log units of tempo: 60 BPM lies ln 2 / 0.9 = 0.77 widths from the preferred
// 120 and keeps a weight of about 0.74.
constexpr double prior_width = 0.9;
constexpr double sd_floor = 1e-9;
// Scales the squared log of gap over period: a gap 10% too long costs about 0.9, one of twice the
// period about 48, against onsets measured in standard deviations.
constexpr double transition_weight = 100.0;
constexpr std::size_t beats_per_bar = 4;
// Audio whose loudest sample stays below this (about -80 dBFS) counts as silence.
constexpr float silence_peak = 1e-4f;
constexpr double lowest = std::numeric_limits<double>::lowest();

double round_half_away(double x) { return std::isfinite(x) ? std::round(x) : 0.0; }
// A frame stands for the middle of its window: an onset shows in the flux once
// it reaches the window's centre, so the window's start would read early.
double frame_time(double frame) {
  // Frame 43 gives (43 · 512 + 1,024) / 22,050 = 1.0449 s, stored as 1.045.
  const double sample = frame * static_cast<double>(beat_hop) + static_cast<double>(beat_frame_length) / 2.0;
  return round_half_away(sample / beat_sample_rate * 1000.0) / 1000.0;
}

// In-place iterative radix-2 transform of length 2,048.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // Bit-reversal order first: j is i with its bits mirrored, stepped by a carry that runs from the
  // top bit down, so i = 1 pairs with 1,024. Swapping only when i < j keeps a pair from being
  // swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t j = 0; j < len / 2; ++j) {
        auto u = a[i + j];
        auto v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// The autocorrelation tempo (BPM), refined between lags by a parabola through
// the best lag's score and its neighbours'.
double choose_tempo(const std::vector<double>& centred) {
  const std::size_t frames = centred.size();
  if (frames < fewest_tempo_frames) return prior_bpm;
  const std::size_t last_lag = std::min(frames - 1, longest_lag);
  std::vector<double> scores(last_lag + 1, 0.0);
  double best = lowest;
  std::size_t best_lag = shortest_lag;
  for (std::size_t k = shortest_lag; k <= last_lag; ++k) {
    double a = 0.0;
    for (std::size_t i = k; i < frames; ++i) a += centred[i] * centred[i - k];
    const double b = frames_to_bpm / static_cast<double>(k);
    const double z = std::log(b / prior_bpm) / prior_width;
    scores[k] = std::exp(-0.5 * z * z) * a;
    if (scores[k] > best) {
      best = scores[k];
      best_lag = k;
    }
  }
  double lag = static_cast<double>(best_lag);
  // The parabola needs a scored lag on both sides, so a best lag at either end stays whole. Scores
  // 6, 10, 8 around lag 22 give curvature -6 and a shift of 0.5 · (6 - 8) / -6 = 0.17, so about
  // 116.6 BPM instead of 117.5.
  if (best_lag > shortest_lag && best_lag < last_lag) {
    const double y0 = scores[best_lag - 1], y1 = scores[best_lag], y2 = scores[best_lag + 1];
    const double curvature = y0 - 2.0 * y1 + y2;
    if (curvature < 0.0) lag += std::clamp(0.5 * (y0 - y2) / curvature, -0.5, 0.5);
  }
  return frames_to_bpm / lag;
}

// Beat frames by dynamic programming over the normalised onsets with period `p`.
std::vector<std::size_t> track_beats(const std::vector<float>& onset, double p) {
  const std::size_t frames = onset.size();
  if (p < 1.0 || frames == 0) return {};
  std::vector<double> cum(frames);
  std::vector<std::ptrdiff_t> back(frames, -1);
  for (std::size_t m = 0; m < frames; ++m) {
    const double md = static_cast<double>(m);
    // A predecessor lies between half a period and two periods back; with p = 22, frame 100 looks
    // at frames 56 to 89. As p is at least 1, s stays below m, so the logarithm is finite and
    // cum[s] is already final.
    double lo_f = std::floor(md - 2.0 * p);
    const std::ptrdiff_t lo = lo_f > 0 ? static_cast<std::ptrdiff_t>(lo_f) : 0;
    const std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(std::floor(md - p / 2.0));
    // Once a frame is half a period in, it must take a predecessor even at a penalty, so a chain
    // always starts within the first half period.
    if (lo <= hi) {
      double best = lowest;
      std::ptrdiff_t arg = lo;
      for (std::ptrdiff_t s = lo; s <= hi; ++s) {
        const double gap = std::log((md - static_cast<double>(s)) / p);
        const double score = cum[static_cast<std::size_t>(s)] - transition_weight * gap * gap;
        if (score > best) {
          best = score;
          arg = s;
        }
      }
      cum[m] = best + onset[m];
      back[m] = arg;
    } else {
      cum[m] = onset[m];
    }
  }
  std::vector<std::size_t> peaks;
  double peak_sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double before = i > 0 ? cum[i - 1] : lowest;
    const double after = i + 1 < frames ? cum[i + 1] : lowest;
    // Strictly above the frame before, but merely not below the one after, so a plateau counts
    // once, at its first frame. Scores 1, 3, 3, 2 give a peak at index 1.
    if (before < cum[i] && after <= cum[i]) {
      peaks.push_back(i);
      peak_sum += cum[i];
    }
  }
  if (peaks.empty()) return {};
  const double threshold = 0.5 * peak_sum / static_cast<double>(peaks.size());
  // The last beat is the last strong peak that is itself an onset: after the
  // music's last beat the score keeps rising on its predecessor's credit, and a
  // peak there (the final frame is one by construction) would add a beat past
  // the end and pull the real last beat out of place.
  double mean_onset = 0.0;
  for (float o : onset) mean_onset += o;
  mean_onset /= static_cast<double>(frames);
  std::optional<std::size_t> last, last_any;
  for (auto it = peaks.rbegin(); it != peaks.rend(); ++it) {
    if (cum[*it] < threshold) continue;
    if (!last_any) last_any = *it;
    if (onset[*it] >= mean_onset) {
      last = *it;
      break;
    }
  }
  if (!last) last = last_any;
  if (!last) return {};
  std::vector<std::size_t> beats;
  // Each step goes to the stored predecessor until -1 marks the start of the chain, so the beats
  // come out last first.
  for (std::ptrdiff_t f = static_cast<std::ptrdiff_t>(*last); f >= 0; f = back[static_cast<std::size_t>(f)])
    beats.push_back(static_cast<std::size_t>(f));
  std::reverse(beats.begin(), beats.end());
  return beats;
}

// The beat period in frames as the least-squares slope of the tracked beats
// against their index; nothing with fewer than four beats.
std::optional<double> fitted_period(const std::vector<std::size_t>& beats) {
  const std::size_t n = beats.size();
  if (n < 4) return std::nullopt;
  // Beats at 10, 32, 54, 77 have means 1.5 and 43.25, num 111.5 and den 5, so the period is 22.3
  // frames although the beats sit on whole frames.
  double mean_i = static_cast<double>(n - 1) / 2.0, mean_f = 0.0;
  for (auto f : beats) mean_f += static_cast<double>(f);
  mean_f /= static_cast<double>(n);
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double di = static_cast<double>(i) - mean_i;
    num += di * (static_cast<double>(beats[i]) - mean_f);
    den += di * di;
  }
  if (den <= 0.0) return std::nullopt;
  return num / den;
}

}  // namespace

std::string beat_grid_text(const BeatGrid& grid) {
  nlohmann::ordered_json j;
  j["bpm"] = grid.bpm;
  j["beat_times"] = grid.beat_times;
  j["downbeat_times"] = grid.downbeat_times;
  return j.dump();
}

Result<BeatGrid> parse_beat_grid(std::string_view text) {
  // The parser silently keeps one value of a repeated key, so the callback watches for repeats.
  // Depth 1 means keys of the outermost object; a repeat there is refused even for a key the grid
  // does not use.
  bool repeated = false;
  std::set<std::string> seen;
  nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (j.is_discarded()) return fail("beat grid: not JSON");
  if (repeated) return fail("beat grid: a repeated key");
  auto times = [](const nlohmann::json& v) -> Result<std::vector<double>> {
    if (!v.is_array()) return fail("beat grid: times are not a list");
    std::vector<double> out;
    for (const auto& t : v) {
      if (!t.is_number()) return fail("beat grid: a time is not a number");
      out.push_back(t.get<double>());
    }
    return out;
  };
  const nlohmann::json *bpm, *beats, *downbeats;
  if (j.is_array()) {
    if (j.size() != 3) return fail("beat grid: the list form needs three entries");
    bpm = &j[0], beats = &j[1], downbeats = &j[2];
  } else if (j.is_object()) {
    for (const char* key : {"bpm", "beat_times", "downbeat_times"})
      if (!j.contains(key)) return fail(fmt::format("beat grid: missing {}", key));
    bpm = &j["bpm"], beats = &j["beat_times"], downbeats = &j["downbeat_times"];
  } else {
    return fail("beat grid: neither an object nor a list");
  }
  if (!bpm->is_number()) return fail("beat grid: bpm is not a number");
  BeatGrid grid;
  grid.bpm = bpm->get<double>();
  grid.beat_times = TRY(times(*beats));
  grid.downbeat_times = TRY(times(*downbeats));
  return grid;
}

// previous_ starts at zero, so the first frame's flux is its whole log spectrum, and sound that is
// there from the start counts as an onset.
OnsetEnvelope::OnsetEnvelope() : window_(beat_frame_length), previous_(bins, 0.0) {
  for (std::size_t j = 0; j < beat_frame_length; ++j)
    window_[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) /
                                                         static_cast<double>(beat_frame_length)));
}

void OnsetEnvelope::push(const float* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) peak_ = std::max(peak_, std::fabs(samples[i]));
  samples_seen_ += count;
  pending_.insert(pending_.end(), samples, samples + count);
  // Frames overlap: each step moves on by 512 samples and leaves 1,536 to be read again. A tail
  // shorter than a frame stays pending, so 4,096 samples in total give 5 frames.
  while (pending_.size() - pending_start_ >= beat_frame_length) {
    frame(pending_.data() + pending_start_);
    pending_start_ += beat_hop;
  }
  // Drop what every later frame has passed, now and then, so the buffer stays small.
  if (pending_start_ >= 64 * beat_hop) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
    pending_start_ = 0;
  }
}

void OnsetEnvelope::push_bytes(std::string_view bytes) {
  std::vector<float> samples;
  auto take = [&](const char* p, std::size_t n) {
    std::size_t count = n / 4;
    std::size_t start = samples.size();
    samples.resize(start + count);
    std::memcpy(samples.data() + start, p, count * 4);  // the machine is little-endian, like f32le
  };
  // A piece may end inside a sample. After a 6-byte piece one sample is out and two bytes wait;
  // the next piece first supplies the other two. A piece too short even for that is only appended.
  if (!partial_bytes_.empty()) {
    std::size_t need = 4 - partial_bytes_.size();
    partial_bytes_.append(bytes.substr(0, need));
    bytes.remove_prefix(std::min(need, bytes.size()));
    if (partial_bytes_.size() < 4) return;
    take(partial_bytes_.data(), 4);
    partial_bytes_.clear();
  }
  std::size_t whole = bytes.size() / 4 * 4;
  take(bytes.data(), whole);
  partial_bytes_.assign(bytes.substr(whole));
  push(samples.data(), samples.size());
}

void OnsetEnvelope::frame(const float* samples) {
  std::vector<std::complex<double>> x(beat_frame_length);
  for (std::size_t j = 0; j < beat_frame_length; ++j)
    x[j] = static_cast<double>(samples[j]) * static_cast<double>(window_[j]);
  fft(x);
  double flux = 0.0;
  for (std::size_t k = 0; k < bins; ++k) {
    // The logarithm compresses loud bins, and only rises are added, so a note dying away
    // contributes nothing. The magnitude is stored after the comparison, for the next frame.
    const double m = std::log1p(std::abs(x[k]));
    if (m - previous_[k] > 0.0) flux += m - previous_[k];
    previous_[k] = m;
  }
  onsets_.push_back(static_cast<float>(flux));
}

BeatGrid beats_from_onsets(const std::vector<float>& onsets) {
  const std::size_t frames = onsets.size();
  if (frames < fewest_frames) return {};
  double mean = 0.0;
  for (float o : onsets) mean += o;
  mean /= static_cast<double>(frames);
  std::vector<double> centred(frames);
  double variance = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    centred[i] = onsets[i] - mean;
    variance += centred[i] * centred[i];
  }
  double sd = std::sqrt(variance / static_cast<double>(frames));
  // A flat envelope is silence (or a steady tone): no onsets, no beats.
  if (!(sd > sd_floor)) return {};

  const double tempo = choose_tempo(centred);
  std::vector<float> normalised(frames);
  // Scaled but not centred, so the values stay non-negative. Dividing by the deviation puts faint
  // and strong envelopes on one scale against the fixed transition penalty.
  for (std::size_t i = 0; i < frames; ++i) normalised[i] = static_cast<float>(onsets[i] / sd);

  const double period = frames_to_bpm / tempo;
  auto beats = track_beats(normalised, period);

  // The tracked beats pin the tempo down more finely than whole lags can.
  double bpm = tempo;
  // The fit is accepted only within 10% of the period used for tracking: with 22 frames, strictly
  // between 19.8 and 24.2. It changes the reported tempo, not the beats.
  if (auto fitted = fitted_period(beats); fitted && std::fabs(*fitted - period) < 0.1 * period)
    bpm = frames_to_bpm / *fitted;

  BeatGrid grid;
  grid.bpm = round_half_away(bpm * 10.0) / 10.0;
  for (auto f : beats) grid.beat_times.push_back(frame_time(static_cast<double>(f)));
  if (beats.size() >= beats_per_bar) {
    std::size_t phase = 0;
    double best = lowest;
    // Each phase sums the onsets of its beats, and the earliest wins a tie. With strengths 1, 3,
    // 1, 1, 1, 2 phase 0 gets 2 and phase 1 gets 5, so beats 1 and 5 are the downbeats.
    for (std::size_t q = 0; q < beats_per_bar; ++q) {
      double sum = 0.0;
      for (std::size_t i = q; i < beats.size(); i += beats_per_bar) sum += normalised[beats[i]];
      if (sum > best) {
        best = sum;
        phase = q;
      }
    }
    for (std::size_t i = phase; i < beats.size(); i += beats_per_bar) grid.downbeat_times.push_back(grid.beat_times[i]);
  } else {
    grid.downbeat_times = grid.beat_times;
  }
  return grid;
}

Result<BeatGrid> beat_track(const fs::path& path) {
  ProcessCommand command{"ffmpeg"};
  command.args = {"-v", "error", "-i", tool_path(path), "-ac", "1", "-ar", "22050", "-f", "f32le", "-"};
  OnsetEnvelope envelope;
  std::size_t bytes = 0;
  ProcessOptions options;
  options.keep_stdout = false;
  options.keep_stderr = false;
  options.on_stdout_chunk = [&](std::string_view chunk) {
    bytes += chunk.size();
    envelope.push_bytes(chunk);
    return true;
  };
  auto run = run_process(command, options);
  if (!run) {
    return fail(fmt::format("ffmpeg 启动失败（确认已安装 ffmpeg）：{}", start_failure_reason(run.error())));
  }
  if (!run->success()) return fail("解码音频失败（格式不支持？）");
  // Fewer than four bytes hold no sample at all, which is an error; audio that is merely short or
  // silent succeeds with an empty grid.
  if (bytes <= 3) return fail("音频为空");
  if (envelope.sample_count() < beat_frame_length || envelope.peak() < silence_peak) return BeatGrid{};
  return beats_from_onsets(envelope.onsets());
}

Result<BeatGrid> detect_beats(const std::string& path, const std::optional<fs::path>& cache_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(path), ec) || ec) return fail("音频文件不存在");
  std::optional<fs::path> cache_file;
  if (cache_dir) {
    fs::path folder = *cache_dir / "beats";
    fs::create_directories(folder, ec);
    if (!ec) cache_file = folder / (file_version_hash(path) + ".json");
  }
  if (cache_file) {
    // A cache file is read like a state file: no link followed, nothing waited on, bounded.
    const ReadOptions cache_read{.follow_links = false, .max_bytes = state_file_max_bytes};
    // The outer check is for a read error, the inner one for an absent file. Text that does not
    // parse is ignored too, and the fresh grid is then written in its place.
    if (auto text = read_file_if_exists(*cache_file, cache_read); text && *text)
      if (auto cached = parse_beat_grid(**text)) return *cached;
  }
  // TRY returns on an error before the write, so a failed analysis is never cached.
  BeatGrid grid = TRY(beat_track(fs::path(path)));
  if (cache_file) (void)write_file_atomic(*cache_file, beat_grid_text(grid));
  return grid;
}

}  // namespace tovimar
