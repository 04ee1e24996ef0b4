/*
 * Does the pixel and score arithmetic around the two text models. On the detection side, a
 * probability map is thresholded, thickened and split into connected regions; `box_of_region` fits
 * a rotated rectangle to a region, and `order_for_reading` sorts the results. On the recognition
 * side, boxes are sampled into upright crops, grouped by shape, written as colour planes, and the
 * returned scores are decoded and filtered. The functions share no state, so their order is set by
 * the data passed between them. Comparisons are often written in negated form so that NaN falls on
 * the rejecting side.
 */
#include "analysis/ocr/ocr_geom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "util/saturate.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

// A map value must be strictly above this to count as text.
constexpr float mask_threshold = 0.3f;
// Least mean probability over a region's pixels, those added by the thickening included.
constexpr float min_box_score = 0.5f;
// Scales how far a fitted rectangle is pushed outwards; see `delta` in `box_of_region`.
constexpr float unclip_ratio = 1.6f;

// v limited to [lo, hi]; NaN gives lo.
float clamp_f(float v, float lo, float hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

// A float as a sort key: NaN after every number.
float nan_last_key(float v) { return std::isnan(v) ? std::numeric_limits<float>::infinity() : v; }

float dot2(Point2 a, Point2 b) { return a.x * b.x + a.y * b.y; }
float length(Point2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }
Point2 operator-(Point2 a, Point2 b) { return {a.x - b.x, a.y - b.y}; }
Point2 operator+(Point2 a, Point2 b) { return {a.x + b.x, a.y + b.y}; }
Point2 operator*(Point2 a, float s) { return {a.x * s, a.y * s}; }
Point2 operator/(Point2 a, float s) { return {a.x / s, a.y / s}; }
// Twice the signed area of the triangle o, a, b: its sign tells which way the path turns at `a`,
// and 0 means the three are in line.
float cross(Point2 o, Point2 a, Point2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Andrew's monotone chain; collinear points are dropped.
std::vector<Point2> convex_hull(std::vector<Point2> points) {
  std::sort(points.begin(), points.end(), [](Point2 a, Point2 b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  // Neighbouring rows of a region share corner points, so duplicates are common here; sorting has
  // put them side by side.
  points.erase(std::unique(points.begin(), points.end(), [](Point2 a, Point2 b) { return a.x == b.x && a.y == b.y; }),
               points.end());
  if (points.size() < 3) return points;
  // Builds half of the hull: a point that makes the path go straight or turn the wrong way is
  // dropped before the next is added.
  auto chain = [](auto first, auto last) {
    std::vector<Point2> out;
    for (auto it = first; it != last; ++it) {
      while (out.size() >= 2 && cross(out[out.size() - 2], out.back(), *it) <= 0) out.pop_back();
      out.push_back(*it);
    }
    return out;
  };
  auto lower = chain(points.begin(), points.end());
  auto upper = chain(points.rbegin(), points.rend());
  // Each half ends on the point where the other begins, so both last points go to avoid listing
  // them twice.
  lower.pop_back();
  upper.pop_back();
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
}

// One connected region of the dilated mask: its pixels' extremes per row and
// the sum of the probabilities under its pixels.
struct Region {
  // Map row that index 0 of the two row vectors stands for.
  std::uint32_t top = 0;
  std::vector<std::uint32_t> row_min;  // per row from `top`; max() when the row has none
  std::vector<std::uint32_t> row_max;
  double probability_sum = 0;
  std::size_t pixels = 0;
};

// Fits the smallest rotated rectangle around a region, filters it by thickness and score, grows
// it, and scales it to the picture. Gives nothing when a test fails. Lengths before the scaling
// are in map pixels, those after it in picture pixels.
std::optional<TextBox> box_of_region(const Region& region, float scale_x, float scale_y, float max_x, float max_y) {
  std::vector<Point2> outline;
  for (std::size_t i = 0; i < region.row_min.size(); ++i) {
    // An empty row holds max() and 0, so its minimum exceeds its maximum.
    if (region.row_min[i] > region.row_max[i]) continue;
    const float y = static_cast<float>(region.top + i);
    const float x0 = static_cast<float>(region.row_min[i]);
    // Pixels are treated as unit squares, hence the + 1: a lone pixel in column 4 spans 4 to 5 and
    // has a real area.
    const float x1 = static_cast<float>(region.row_max[i]) + 1;
    outline.insert(outline.end(), {{x0, y}, {x0, y + 1}, {x1, y}, {x1, y + 1}});
  }
  const auto hull = convex_hull(std::move(outline));
  if (hull.size() < 3) return std::nullopt;

  // Minimum-area rectangle over the hull's edges.
  bool found = false;
  float best_area = 0, along_ext = 0, across_ext = 0;
  Point2 best_u, best_n, centre;
  // A smallest enclosing rectangle has a side along some hull edge, so trying the edge directions
  // is enough.
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const Point2 edge = hull[(i + 1) % hull.size()] - hull[i];
    const float len = length(edge);
    // A near-zero edge gives no usable direction, and dividing by its length would spoil `u`.
    if (!(len >= 1e-6f)) continue;
    const Point2 u = edge / len;
    const Point2 n{-u.y, u.x};
    float amin = std::numeric_limits<float>::max(), amax = std::numeric_limits<float>::lowest();
    float cmin = amin, cmax = amax;
    for (Point2 p : hull) {
      // Position of the point along the edge and across it; the extremes of both give the
      // rectangle's sides.
      const float a = dot2(u, p), c = dot2(n, p);
      amin = std::min(amin, a);
      amax = std::max(amax, a);
      cmin = std::min(cmin, c);
      cmax = std::max(cmax, c);
    }
    const float area = (amax - amin) * (cmax - cmin);
    // On equal areas the earlier edge stays, which keeps the choice stable.
    if (found && !(area < best_area)) continue;
    found = true;
    best_area = area;
    along_ext = amax - amin;
    across_ext = cmax - cmin;
    best_u = u;
    best_n = n;
    // The midpoint is found in edge coordinates and turned back into map coordinates through the
    // two unit vectors.
    centre = u * ((amin + amax) / 2) + n * ((cmin + cmax) / 2);
  }
  if (!found) return std::nullopt;

  float long_side = along_ext, short_side = across_ext;
  Point2 d = best_u;
  // From here `d` follows the longer side, which is taken as the direction of the text.
  if (!(along_ext >= across_ext)) {
    long_side = across_ext;
    short_side = along_ext;
    d = best_n;
  }
  // Regions thinner than three map pixels are dropped.
  if (!(short_side >= 3)) return std::nullopt;

  const float score = static_cast<float>(region.probability_sum / static_cast<double>(region.pixels));
  if (!(score >= min_box_score)) return std::nullopt;

  // Area times the ratio over the perimeter. A 100 x 20 rectangle gives 2000 * 1.6 / 240 = 13.3,
  // so with `delta` added on both ends it grows to about 126.7 x 46.7.
  const float delta = long_side * short_side * unclip_ratio / (2 * (long_side + short_side));
  if (short_side + 2 * delta < 5) return std::nullopt;

  // An edge may point either way; turning `d` to the right, or downwards when vertical, keeps text
  // from being read backwards.
  if (d.x < 0 || (d.x == 0 && d.y < 0)) d = d * -1.0f;
  const float hl = (long_side + 2 * delta) / 2, hs = (short_side + 2 * delta) / 2;
  // For horizontal text `d` is (1, 0) and `m` is (0, -1), which points up because y grows
  // downwards; the first corner is then the top left.
  const Point2 m{d.y, -d.x};
  TextBox box{{centre - d * hl + m * hs, centre + d * hl + m * hs, centre + d * hl - m * hs, centre - d * hl - m * hs}};
  // Growing may push corners past the border, so they are pulled back to the last pixel.
  for (Point2& p : box.p) {
    p.x = clamp_f(p.x * scale_x, 0, max_x);
    p.y = clamp_f(p.y * scale_y, 0, max_y);
  }
  // Measured after scaling and clamping, since a box at the border can lose most of its size
  // there.
  if (length(box.p[1] - box.p[0]) <= 3 || length(box.p[3] - box.p[0]) <= 3) return std::nullopt;
  return box;
}

}  // namespace

// For 640 x 360 the scale is 480 / 360 = 1.33; the width becomes 853, or 26.7 blocks of 32,
// rounded to 27 and so 864, and the height becomes 480.
PixelSize detection_input_size(std::uint32_t width, std::uint32_t height) {
  float s = 480.0f / static_cast<float>(std::min(width, height));
  if (!(s >= 1)) s = 1;
  auto side = [s](std::uint32_t n) {
    const auto scaled = saturating_cast<std::uint32_t>(s * static_cast<float>(n));
    const auto blocks = saturating_round<std::uint32_t>(static_cast<float>(scaled) / 32.0f);
    return std::max<std::uint32_t>(32, saturating_cast<std::uint32_t>(32.0 * blocks));
  };
  return {side(width), side(height)};
}

std::vector<TextBox> boxes_from_probability_map(std::span<const float> map, std::uint32_t map_width,
                                                std::uint32_t map_height, std::uint32_t image_width,
                                                std::uint32_t image_height) {
  std::vector<TextBox> boxes;
  const std::size_t w = map_width, h = map_height;
  // The picture size is tested too, because `image_width - 1` below would wrap for 0.
  if (w == 0 || h == 0 || map.size() < w * h || image_width == 0 || image_height == 0) return boxes;

  std::vector<std::uint8_t> mask(w * h);
  for (std::size_t i = 0; i < w * h; ++i) mask[i] = map[i] > mask_threshold;
  // Thickens the mask by one pixel to the right and downwards, so a lone pixel becomes a 2 x 2
  // block and small gaps close. Reading from `mask` and writing to `on` keeps the growth from
  // feeding itself.
  std::vector<std::uint8_t> on(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      on[y * w + x] = mask[y * w + x] || (x > 0 && mask[y * w + x - 1]) || (y > 0 && mask[(y - 1) * w + x]) ||
                      (x > 0 && y > 0 && mask[(y - 1) * w + x - 1]);

  const float scale_x = static_cast<float>(image_width) / static_cast<float>(map_width);
  const float scale_y = static_cast<float>(image_height) / static_cast<float>(map_height);
  const float max_x = static_cast<float>(image_width - 1), max_y = static_cast<float>(image_height - 1);

  std::vector<std::uint8_t> taken(w * h);
  std::vector<std::size_t> stack;
  std::size_t regions = 0;
  for (std::size_t start = 0; start < w * h && regions < max_text_regions; ++start) {
    if (!on[start] || taken[start]) continue;
    // Counted before the region is judged, so rejected regions use up the limit as well.
    ++regions;
    // Depth-first walk over the 8-connected pixels; a pixel is marked when pushed.
    Region region;
    // The scan runs row by row, so the first pixel met lies in the region's topmost row and `idx /
    // w - top` cannot wrap.
    const auto top = static_cast<std::uint32_t>(start / w);
    region.top = top;
    auto add = [&](std::size_t idx) {
      const std::size_t row = idx / w - top;
      const auto x = static_cast<std::uint32_t>(idx % w);
      // The walk can reach lower rows at any time; new rows start with values that the first pixel
      // replaces.
      if (row >= region.row_min.size()) {
        region.row_min.resize(row + 1, std::numeric_limits<std::uint32_t>::max());
        region.row_max.resize(row + 1, 0);
      }
      region.row_min[row] = std::min(region.row_min[row], x);
      region.row_max[row] = std::max(region.row_max[row], x);
      region.probability_sum += map[idx];
      ++region.pixels;
    };
    taken[start] = 1;
    stack.assign(1, start);
    while (!stack.empty()) {
      const std::size_t idx = stack.back();
      stack.pop_back();
      add(idx);
      const std::size_t x = idx % w, y = idx / w;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          // Skips the pixel itself and neighbours outside the map; without this, a step left from
          // column 0 would land at the end of the row above.
          if ((dx == 0 && dy == 0) || (dx < 0 && x == 0) || (dy < 0 && y == 0) || (dx > 0 && x + 1 == w) ||
              (dy > 0 && y + 1 == h))
            continue;
          const std::size_t next = (y + dy) * w + (x + dx);
          if (on[next] && !taken[next]) {
            // Marking on push keeps a pixel from being stacked, and its probability summed, twice.
            taken[next] = 1;
            stack.push_back(next);
          }
        }
    }
    if (auto box = box_of_region(region, scale_x, scale_y, max_x, max_y)) boxes.push_back(*box);
  }
  return boxes;
}

// Works in two passes: sort by top edge to number the lines, then sort by line number and left
// edge.
void order_for_reading(std::vector<TextBox>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const TextBox& a, const TextBox& b) { return nan_last_key(a.p[0].y) < nan_last_key(b.p[0].y); });
  std::vector<std::pair<std::uint64_t, TextBox>> lined;
  std::uint64_t line = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (i > 0) {
      const TextBox& prev = boxes[i - 1];
      // At least 1, since with a height of 0 two boxes with equal tops would be put on separate
      // lines.
      const float height = std::max(std::fabs(prev.p[3].y - prev.p[0].y), 1.0f);
      // The comparison is with the previous box, not the first of the line. With heights of 20,
      // tops of 100, 108 and 112 stay on one line, as the steps of 8 and 4 are both under 10.
      if (boxes[i].p[0].y - prev.p[0].y >= 0.5f * height) ++line;
    }
    lined.emplace_back(line, boxes[i]);
  }
  std::stable_sort(lined.begin(), lined.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return nan_last_key(a.second.p[0].x) < nan_last_key(b.second.p[0].x);
  });
  for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i] = lined[i].second;
}

// The picture must have at least one pixel; the clamping takes care of sample points outside it.
std::array<std::uint8_t, 3> sample_crop_pixel(const RgbImage& image, Point2 p0, Point2 step_u, Point2 step_v,
                                              float u, float v) {
  const Point2 q = p0 + step_u * u + step_v * v;
  const float x = clamp_f(q.x, 0, static_cast<float>(image.width - 1));
  const float y = clamp_f(q.y, 0, static_cast<float>(image.height - 1));
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  // In the last column or row the neighbour is the pixel itself, so nothing past the end is read.
  const int x1 = std::min(x0 + 1, image.width - 1), y1 = std::min(y0 + 1, image.height - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  auto at = [&](int px, int py, int c) {
    return static_cast<float>(image.pixels[(static_cast<std::size_t>(py) * image.width + px) * 3 + c]);
  };
  std::array<std::uint8_t, 3> out{};
  for (int c = 0; c < 3; ++c) {
    // Blends horizontally in the lower and upper row by `fx`, then between the rows by `fy`.
    const float value = (at(x1, y1, c) * fx + at(x0, y1, c) * (1 - fx)) * fy +
                        (at(x1, y0, c) * fx + at(x0, y0, c) * (1 - fx)) * (1 - fy);
    out[c] = static_cast<std::uint8_t>(clamp_f(std::round(value), 0, 255));
  }
  return out;
}

RgbImage crop_text_box(const RgbImage& image, const TextBox& box) {
  const Point2 along = box.p[1] - box.p[0], across = box.p[3] - box.p[0];
  // At least one pixel each way, so the step divisions below cannot be by zero.
  const auto wc0 = std::max<std::uint32_t>(1, saturating_round<std::uint32_t>(length(along)));
  const auto hc0 = std::max<std::uint32_t>(1, saturating_round<std::uint32_t>(length(across)));
  const Point2 step_u = along / static_cast<float>(wc0), step_v = across / static_cast<float>(hc0);
  const bool turned = static_cast<float>(hc0) >= 1.5f * static_cast<float>(wc0);
  RgbImage crop;
  crop.width = static_cast<int>(turned ? hc0 : wc0);
  crop.height = static_cast<int>(turned ? wc0 : hc0);
  crop.pixels.resize(static_cast<std::size_t>(crop.width) * crop.height * 3);
  for (int r = 0; r < crop.height; ++r)
    for (int c = 0; c < crop.width; ++c) {
      // When turned, crop rows run backwards along the box and columns run across it. A box 10
      // long and 40 tall gives a crop 40 wide and 10 high whose first pixel reads u = 9.5, v =
      // 0.5, next to corner p1.
      const float u = turned ? static_cast<float>(wc0) - 1 - static_cast<float>(r) + 0.5f : static_cast<float>(c) + 0.5f;
      const float v = turned ? static_cast<float>(c) + 0.5f : static_cast<float>(r) + 0.5f;
      const auto px = sample_crop_pixel(image, box.p[0], step_u, step_v, u, v);
      std::copy(px.begin(), px.end(), crop.pixels.begin() + (static_cast<std::ptrdiff_t>(r) * crop.width + c) * 3);
    }
  return crop;
}

// Source bytes are red, green, blue, so they are picked in reverse; 0 becomes -1 and 255 becomes
// 1. `row_stride` must be at least the image width, and `values` must hold three planes.
void fill_bgr_planes(const RgbImage& image, std::span<float> values, std::size_t plane_size, std::size_t row_stride) {
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* px = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 3;
      const std::size_t i = static_cast<std::size_t>(y) * row_stride + static_cast<std::size_t>(x);
      values[i] = static_cast<float>(px[2]) / 127.5f - 1;
      values[plane_size + i] = static_cast<float>(px[1]) / 127.5f - 1;
      values[2 * plane_size + i] = static_cast<float>(px[0]) / 127.5f - 1;
    }
}

float crop_aspect_ratio(std::uint32_t width, std::uint32_t height) {
  return static_cast<float>(width) / static_cast<float>(std::max<std::uint32_t>(height, 1));
}

std::vector<RecognitionBatch> plan_recognition_batches(std::span<const float> aspect_ratios) {
  std::vector<std::size_t> order(aspect_ratios.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Crops of similar shape end up in one batch, which keeps the padding small; indices are sorted
  // so that callers can find their crops again.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return nan_last_key(aspect_ratios[a]) < nan_last_key(aspect_ratios[b]);
  });
  std::vector<RecognitionBatch> batches;
  for (std::size_t at = 0; at < order.size(); at += recognition_batch_size) {
    RecognitionBatch batch;
    const std::size_t end = std::min(order.size(), at + recognition_batch_size);
    batch.crops.assign(order.begin() + static_cast<std::ptrdiff_t>(at), order.begin() + static_cast<std::ptrdiff_t>(end));
    float widest = min_recognition_ratio;
    for (std::size_t i : batch.crops)
      if (aspect_ratios[i] > widest) widest = aspect_ratios[i];  // NaN never compares greater
    // For the minimum ratio the product rounds to exactly 320 in 32-bit floats.
    const float scaled_widest = widest * static_cast<float>(recognition_height);
    batch.width = saturating_cast<std::uint32_t>(scaled_widest);
    for (std::size_t i : batch.crops) {
      const float scaled = aspect_ratios[i] * static_cast<float>(recognition_height);
      const auto wanted = saturating_cast<std::uint32_t>(std::ceil(scaled));
      // Rounding up can pass the batch width: a ratio of 7.01 gives 336.48, so the batch is 336
      // wide while the crop asks for 337 and is held to 336. A ratio of 0 or NaN still gets one
      // pixel.
      batch.crop_widths.push_back(wanted == 0 ? 1 : std::min(wanted, batch.width));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

DecodedLine ctc_greedy_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                              const std::vector<std::string>& characters) {
  DecodedLine line;
  double confidence_sum = 0;
  std::size_t emitted = 0;
  // Empty at first, so the opening step is never mistaken for a repeat.
  std::optional<std::size_t> previous;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = scores.data() + t * classes;
    std::size_t best = 0;
    float best_score = std::numeric_limits<float>::lowest();
    for (std::size_t c = 0; c < classes; ++c)
      if (row[c] > best_score) {
        best_score = row[c];
        best = c;
      }
    // Classes 5, 5, 0, 5 emit the character twice: the second 5 is a repeat, but the blank in
    // between makes the last one new.
    if (best != 0 && best < characters.size() && previous != best) {
      line.text += characters[best];
      confidence_sum += best_score;
      ++emitted;
    }
    // Updated for blanks and unknown classes too, as this is what lets a doubled letter through.
    previous = best;
  }
  line.confidence = emitted ? static_cast<float>(confidence_sum / static_cast<double>(emitted)) : 0.0f;
  return line;
}

std::vector<std::string> character_list(std::string_view metadata) {
  // The position in this list is the class number, so the blank takes entry 0 and empty metadata
  // lines must be kept as entries.
  std::vector<std::string> out{""};
  std::size_t at = 0;
  while (at < metadata.size()) {
    std::size_t end = metadata.find('\n', at);
    if (end == std::string_view::npos) {
      out.emplace_back(metadata.substr(at));
      break;
    }
    std::string_view line = metadata.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    // For "a\nb\n" the loop ends here after "b", giving "", "a", "b", " ".
    at = end + 1;
  }
  out.emplace_back(" ");
  return out;
}

std::vector<std::string> kept_lines(const std::vector<DecodedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // The negated test also drops a NaN confidence.
    if (!(line.confidence >= 0.5f)) continue;
    const std::string_view text = trim_unicode(line.text);
    // `text` only views the decoded line, so the kept part is copied into its own string.
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

}  // namespace tovimar
