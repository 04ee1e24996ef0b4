/*
 * Turns a reframing request into a crop size and the keyframes that place the crop over time. The
 * source and target ratios give the crop fractions; when these cover the whole frame, the work
 * ends before any detection. Otherwise the subject track supplies one point per sampled frame, and
 * these become either one held position or a path that is smoothed, shifted by the offsets,
 * clamped into the frame and finally thinned.
 */
#include "cliptools/reframe.hpp"

#include <algorithm>
#include <cmath>

#include "cliptools/subject_track.hpp"
#include "media/tools.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr double default_ratio = 16.0 / 9.0;
constexpr std::size_t max_keyframes = 120;

// A failed probe or a zero height gives 16:9, so the reframe goes on with an assumed shape instead
// of failing.
double source_ratio(const std::string& path) {
  auto probe = probe_media(path);
  if (!probe || probe->height == 0) return default_ratio;
  return static_cast<double>(probe->width) / probe->height;
}

}  // namespace

Result<ReframeRequest> JsonReader<ReframeRequest>::read(const json& v) {
  RecordReader r(v, "ReframeRequest", {"path", "start", "end", "aspect", "mode", "offset", "offsetY"});
  TRY_STATUS(r.check());
  ReframeRequest req;
  req.path = TRY(r.required<std::string>("path"));
  req.start = TRY(r.required<double>("start"));
  req.end = TRY(r.required<double>("end"));
  req.aspect = TRY(r.required<std::string>("aspect"));
  req.mode = TRY(r.with_default<std::string>("mode", "auto"));
  req.offset = TRY(r.with_default<double>("offset", 0));
  req.offset_y = TRY(r.with_default<double>("offsetY", 0));
  return req;
}

json reframe_result_json(const ReframeResult& result) {
  // Created as an array so that a result without keyframes is written as [] and not as null.
  json keys = json::array();
  for (const auto& k : result.keyframes) keys.push_back({{"t", k.t}, {"cx", k.cx}, {"cy", k.cy}});
  return {{"keyframes", keys},          {"crop_w", result.crop_w},   {"crop_h", result.crop_h},
          {"source", result.source},    {"frames", result.frames},   {"tracked", result.tracked}};
}

double target_ratio(std::string_view aspect) {
  if (aspect == "1:1") return 1;
  if (aspect == "9:16") return 0.5625;
  if (aspect == "16:9") return default_ratio;
  const auto colon = aspect.find(':');
  if (colon == std::string_view::npos) return default_ratio;
  auto w = parse_decimal(aspect.substr(0, colon)), h = parse_decimal(aspect.substr(colon + 1));
  // The tests are negated so that NaN is refused along with zero and negative sides.
  if (!w || !h || !(*w > 0) || !(*h > 0)) return default_ratio;
  const double ratio = *w / *h;
  return std::isnan(ratio) ? default_ratio : ratio;
}

// Only one side is ever cut. A 16:9 source for a 9:16 target gives 0.5625 / 1.7778, so the crop is
// about 0.316 of the width at full height. The cut side never falls below 0.05.
CropFractions crop_fractions(double source, double target) {
  if (std::fabs(target - source) < 0.001) return {1, 1};
  if (source > target) return {std::min(1.0, std::max(0.05, target / source)), 1};
  return {1, std::min(1.0, std::max(0.05, source / target))};
}

// The centre stays half a crop away from both edges: a fraction of 0.316 allows 0.158 to 0.842.
// NaN is caught separately because std::clamp would pass it through.
double clamp_center(double v, double fraction) {
  if (fraction >= 1) return 0.5;
  const double lo = fraction / 2, hi = 1 - fraction / 2;
  if (std::isnan(v)) return lo;
  return std::clamp(v, lo, hi);
}

std::vector<double> smooth_track(const std::vector<double>& values) {
  std::vector<double> out;
  if (values.empty()) return out;
  out.push_back(values[0]);
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double p = out.back();
    double target = p + (values[i] - p) * 0.35;
    // The threshold applies to the eased step, not the raw distance, so a raw move under 0.1 (0.1
    // x 0.35 = 0.035) leaves the position where it is. From 0.5, a value of 0.7 moves it to 0.57,
    // while 0.9 would ease by 0.14 and is held to 0.63.
    if (std::fabs(target - p) < 0.035) target = p;
    out.push_back(p + std::clamp(target - p, -0.13, 0.13));
  }
  return out;
}

std::vector<ReframeKey> thin_keyframes(std::vector<ReframeKey> keys) {
  if (keys.size() < 3) return keys;
  std::vector<ReframeKey> kept{keys.front()};
  // Each key is compared with the last one kept, not with its neighbour, so a slow drift still
  // yields a key once it adds up to 0.004.
  for (std::size_t i = 1; i + 1 < keys.size(); ++i)
    if (std::fabs(keys[i].cx - kept.back().cx) >= 0.004 || std::fabs(keys[i].cy - kept.back().cy) >= 0.004)
      kept.push_back(keys[i]);
  kept.push_back(keys.back());
  const std::size_t m = kept.size();
  if (m <= max_keyframes) return kept;
  std::vector<ReframeKey> picked;
  // Spreads the picks evenly by index; the last key is added separately. With 240 kept keys, j = 1
  // takes index 2 and j = 118 takes index 236, followed by index 239.
  for (std::size_t j = 0; j + 1 < max_keyframes; ++j) picked.push_back(kept[j * (m - 1) / (max_keyframes - 1)]);
  picked.push_back(kept.back());
  std::vector<ReframeKey> out;
  for (const auto& k : picked)
    if (out.empty() || !(std::fabs(k.t - out.back().t) <= 1e-6)) out.push_back(k);
  return out;
}

Result<ReframeResult> reframe_clip(const ClipToolServices& ctx, const ReframeRequest& req) {
  std::error_code ec;
  (void)fs::status(req.path, ec);
  if (ec || !fs::exists(req.path, ec)) return fail("源文件不存在");

  const CropFractions crop = crop_fractions(source_ratio(req.path), target_ratio(req.aspect));
  ReframeResult result;
  if (crop.w >= 1 && crop.h >= 1) {
    result.source = "none";
    return result;
  }
  result.crop_w = crop.w;
  result.crop_h = crop.h;

  // An empty or reversed window becomes 0.1 s. NaN needs its own test because std::max would
  // return it.
  const double duration = std::isnan(req.end - req.start) ? 0.1 : std::max(req.end - req.start, 0.1);
  const RoiTrack track = TRY(detect_subject_track(ctx, req.path, req.start, duration));
  const auto& samples = track.samples;
  result.frames = samples.size();
  result.tracked = static_cast<std::size_t>(
      std::count_if(samples.begin(), samples.end(), [](const RoiSample& s) { return s.conf > 0; }));

  auto nudge = [](double offset) { return std::isnan(offset) ? 0.0 : std::clamp(offset, -1.0, 1.0); };
  // An offset of 1 equals the whole free margin on one side: a crop width of 0.316 gives 0.342,
  // which takes a centred crop exactly to the edge.
  const double ox = nudge(req.offset) * std::max((1 - crop.w) / 2, 0.0);
  const double oy = nudge(req.offset_y) * std::max((1 - crop.h) / 2, 0.0);
  const double last_t = samples.empty() ? 0.0 : samples.back().t;

  auto hold = [&](double mx, double my) {
    const ReframeKey k{0, clamp_center(mx + ox, crop.w), clamp_center(my + oy, crop.h)};
    // Two equal keys hold the position; the second lies at 0.05 s or later so that a single sample
    // at 0 still gives two distinct times.
    result.keyframes = {k, ReframeKey{std::max(last_t, 0.05), k.cx, k.cy}};
  };
  // Tested before the mode, so the mean taken for "lock" never divides by zero. The offsets still
  // shift the centred crop.
  if (result.tracked == 0) {
    hold(0.5, 0.5);
    result.source = "center";
  } else if (req.mode == "lock") {
    double mx = 0, my = 0;
    for (const auto& s : samples)
      if (s.conf > 0) {
        mx += s.cx;
        my += s.cy;
      }
    hold(mx / static_cast<double>(result.tracked), my / static_cast<double>(result.tracked));
    result.source = "auto";
  } else {
    std::vector<double> xs, ys;
    for (const auto& s : samples) {
      xs.push_back(s.cx);
      ys.push_back(s.cy);
    }
    const auto sx = smooth_track(xs), sy = smooth_track(ys);
    std::vector<ReframeKey> keys;
    for (std::size_t i = 0; i < samples.size(); ++i)
      keys.push_back({samples[i].t, clamp_center(sx[i] + ox, crop.w), clamp_center(sy[i] + oy, crop.h)});
    result.keyframes = thin_keyframes(std::move(keys));
    result.source = "auto";
  }
  return result;
}

}  // namespace tovimar
