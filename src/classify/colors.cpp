/*
 * Measures the main colours of a picture and maps a colour to a palette name. dominant_colors
 * shrinks the picture, clusters its pixels with k-means and returns hex texts ordered by cluster
 * size. Callers turn such a text back into numbers with parse_hex_color and pass it to color_name,
 * which decides by brightness, saturation and hue. The functions share no mutable state, so they
 * can run in parallel.
 */
#include "classify/colors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "embedder/image_prep.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr int side = 48;
constexpr int iterations = 10;

using Pixel = std::array<float, 3>;

// Looks at the extension alone, in any case, so other formats are turned away before any decoding.
bool decodable_name(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  ext = ascii_lowercase(ext);
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

float distance2(const Pixel& a, const Pixel& b) {
  const float dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
  return dr * dr + dg * dg + db * db;
}

// Clamps first because converting an out-of-range float to a byte is undefined; fractions are cut,
// so 127.9 gives 127.
std::uint8_t channel_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// The name must be spelled as in PALETTE, since an unknown one gives an index past its end.
const PaletteColor& palette(std::string_view name) { return PALETTE[palette_order(name)]; }

}  // namespace

std::vector<std::string> dominant_colors(const std::filesystem::path& image, std::size_t k) {
  if (k == 0 || !decodable_name(image)) return {};
  auto decoded = decode_rgb_image(image);
  if (!decoded) return {};
  const RgbImage small = resize_triangle(*decoded, side, side);
  const std::size_t n = small.pixels.size() / 3;
  if (n == 0) return {};
  std::vector<Pixel> pixels(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) pixels[i][c] = small.pixels[i * 3 + c];

  std::vector<Pixel> centroids(k);
  // Fixed seeds instead of random ones keep the result repeatable: k = 3 starts from pixels 0, 7
  // and 14. The modulo keeps the index in range for a large k.
  for (std::size_t i = 0; i < k; ++i) centroids[i] = pixels[(7 * i) % n];
  std::vector<std::size_t> assignment(n, 0);
  for (int round = 0; round < iterations; ++round) {
    for (std::size_t p = 0; p < n; ++p) {
      float best = std::numeric_limits<float>::max();
      std::size_t chosen = 0;
      for (std::size_t c = 0; c < k; ++c) {
        const float d = distance2(pixels[p], centroids[c]);
        // The strict comparison gives ties to the lower cluster, so in a picture of one flat
        // colour cluster 0 takes every pixel and the rest stay empty.
        if (d < best) {
          best = d;
          chosen = c;
        }
      }
      assignment[p] = chosen;
    }
    for (std::size_t c = 0; c < k; ++c) {
      Pixel sum{0, 0, 0};
      std::size_t members = 0;
      for (std::size_t p = 0; p < n; ++p) {
        if (assignment[p] != c) continue;
        for (std::size_t ch = 0; ch < 3; ++ch) sum[ch] += pixels[p][ch];
        ++members;
      }
      // An empty cluster keeps its old centroid, which avoids dividing by zero and lets it win
      // pixels in a later round.
      if (members == 0) continue;
      for (std::size_t ch = 0; ch < 3; ++ch) centroids[c][ch] = sum[ch] / static_cast<float>(members);
    }
  }

  // These counts use the last round's assignment, the same members the final centroids average.
  std::vector<std::size_t> counts(k, 0);
  for (auto c : assignment) ++counts[c];
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  std::vector<std::string> out;
  for (auto c : order) {
    // Empty clusters are dropped, so the list can be shorter than k.
    if (counts[c] == 0) continue;
    out.push_back(fmt::format("#{:02x}{:02x}{:02x}", channel_byte(centroids[c][0]), channel_byte(centroids[c][1]),
                              channel_byte(centroids[c][2])));
  }
  return out;
}

// For example, "#3b82f6" gives 59, 130, 246; a wrong length or a non-hex character gives nothing.
std::optional<Rgb> parse_hex_color(std::string_view text) {
  while (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  auto pair = [&](std::size_t at) -> std::optional<std::uint8_t> {
    unsigned value = 0;
    for (std::size_t i = at; i < at + 2; ++i) {
      const char c = text[i];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
      value = value * 16 + digit;
    }
    return static_cast<std::uint8_t>(value);
  };
  auto r = pair(0), g = pair(2), b = pair(4);
  if (!r || !g || !b) return std::nullopt;
  return Rgb{*r, *g, *b};
}

// Example: 59, 130, 246 has blue as its maximum and a hue of 60 * ((59 - 130) / 187 + 4), about
// 217, which is Blue.
const PaletteColor& color_name(Rgb color) {
  const float r = static_cast<float>(color.r) / 255.0f;
  const float g = static_cast<float>(color.g) / 255.0f;
  const float b = static_cast<float>(color.b) / 255.0f;
  const float max = std::max({r, g, b});
  const float min = std::min({r, g, b});
  const float chroma = max - min;
  // This must come before the saturation test, as it also rules out dividing by a zero maximum.
  if (max < 0.18f) return palette("Black");
  if (chroma / max < 0.12f) return palette(max > 0.8f ? "White" : "Gray");
  float hue = 0;
  if (chroma > 0) {
    if (max == r) {
      // The value is negative when blue exceeds green; adding 6 wraps it, so 255, 0, 51 lands near
      // 348 degrees and is Red.
      float m = std::fmod((g - b) / chroma, 6.0f);
      if (m < 0) m += 6.0f;
      hue = 60.0f * m;
    } else if (max == g) {
      hue = 60.0f * ((b - r) / chroma + 2.0f);
    } else {
      hue = 60.0f * ((r - g) / chroma + 4.0f);
    }
  }
  if (hue < 0) hue += 360.0f;
  // The fraction is cut before the ranges are tested, so 20.9 still counts as 20 and is Red.
  const int h = hue > 0 ? static_cast<int>(hue) : 0;
  if (h <= 20 || h >= 340) return palette("Red");
  if (h <= 45) return palette("Orange");
  if (h <= 70) return palette("Yellow");
  if (h <= 160) return palette("Green");
  if (h <= 200) return palette("Teal");
  if (h <= 255) return palette("Blue");
  if (h <= 290) return palette("Purple");
  return palette("Pink");
}

std::size_t palette_order(std::string_view name) {
  for (std::size_t i = 0; i < PALETTE.size(); ++i)
    if (PALETTE[i].name == name) return i;
  return PALETTE.size();
}

}  // namespace tovimar
