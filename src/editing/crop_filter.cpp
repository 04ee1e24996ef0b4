/*
 * Turns a clip's fractional reframe into the text of an ffmpeg filter. crop_window converts
 * fractions to whole source pixels, and crop_filter_text prints the result, with crop_expression
 * writing one nested condition per key. reframe_filter chains the two and passes an empty answer
 * through. Keys have to arrive in time order, since nothing here sorts them.
 */
#include "editing/crop_filter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "editing/numbers.hpp"

namespace tovimar {

// The inner max keeps the clamp's bounds in order when limit is below 2. An odd result is at least
// 3, so lowering it stays in range: 607 becomes 606.
std::int64_t even_crop_size(std::uint32_t limit, double wanted) {
  auto n = std::clamp<std::int64_t>(round_i64(wanted), 2, std::max<std::int64_t>(limit, 2));
  return n % 2 == 1 ? n - 1 : n;
}

std::string crop_expression(const std::vector<OffsetKey>& keys) {
  std::vector<OffsetKey> kept;
  for (const auto& k : keys)
    if (kept.empty() || std::fabs(k.t - kept.back().t) >= 0.000001) kept.push_back(k);
  if (kept.empty()) return "0";
  double v0 = kept.front().v;
  bool constant = std::all_of(kept.begin(), kept.end(), [&](const OffsetKey& k) { return std::fabs(k.v - v0) < 0.5; });
  if (constant) return fixed(v0, 1);
  std::string e = fixed(kept.back().v, 1);
  // Built from the last key backwards, each step wrapping the later ones. Keys (0, 100) and (2,
  // 300) give if(lt(t,2.000),100.0+(200.0)*(t-0.000)/2.000,300.0) before the outer hold is added.
  for (std::size_t k = kept.size() - 1; k-- > 0;) {
    const auto& a = kept[k];
    const auto& b = kept[k + 1];
    // Keys may lie a few microseconds apart; without this floor the divisor would print as 0.000.
    double d = std::max(b.t - a.t, 0.001);
    auto segment = fmt::format("{}+({})*(t-{})/{}", fixed(a.v, 1), fixed(b.v - a.v, 1), fixed(a.t, 3), fixed(d, 3));
    e = fmt::format("if(lt(t,{}),{},{})", fixed(b.t, 3), segment, e);
  }
  return fmt::format("if(lt(t,{}),{},{})", fixed(kept.front().t, 3), fixed(v0, 1), e);
}

std::optional<CropWindow> crop_window(const ClipReframe& reframe, std::uint32_t source_w, std::uint32_t source_h) {
  if (reframe.keyframes.empty()) return std::nullopt;
  if (!(reframe.crop_w < 0.999 || reframe.crop_h < 0.999)) return std::nullopt;
  if (source_w < 2 || source_h < 2) return std::nullopt;
  CropWindow w;
  w.width = even_crop_size(source_w, reframe.crop_w * source_w);
  w.height = even_crop_size(source_h, reframe.crop_h * source_h);
  // Centre minus half the window, held inside the frame. For size 1920 and window 608, centre 0.5
  // gives 656, while 0.9 gives 1424 and is held to 1312.
  auto offset = [](double centre, std::uint32_t size, std::int64_t window) {
    auto v = std::max<std::int64_t>(round_i64(centre * size - window * 0.5), 0);
    return static_cast<double>(std::min<std::int64_t>(v, static_cast<std::int64_t>(size) - window));
  };
  for (const auto& k : reframe.keyframes) {
    w.x.push_back({k.t, offset(k.cx, source_w, w.width)});
    w.y.push_back({k.t, offset(k.cy, source_h, w.height)});
  }
  return w;
}

std::string crop_filter_text(const CropWindow& window, FrameSize out, double fps) {
  // The quotes keep the commas inside if() from being read as filter separators.
  return fmt::format("crop={}:{}:x='{}':y='{}',scale={}:{},setsar=1,fps={},format=yuv420p", window.width,
                     window.height, crop_expression(window.x), crop_expression(window.y), out.width, out.height,
                     fps_text(fps));
}

std::optional<std::string> reframe_filter(const std::optional<ClipReframe>& reframe,
                                          const std::optional<MediaProbe>& source, FrameSize out, double fps) {
  if (!reframe || !source) return std::nullopt;
  auto window = crop_window(*reframe, source->width, source->height);
  if (!window) return std::nullopt;
  return crop_filter_text(*window, out, fps);
}

}  // namespace tovimar
