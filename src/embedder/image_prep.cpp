/*
 * Resizes RGB pictures and converts them to normalized planar floats. Resizing is separable:
 * make_taps works out, for one axis, which input positions feed an output position and with what
 * weights, and resize_separable applies such a table to the height and then to the width. The two
 * public resize functions differ in the kernel and its radius alone, so a new filter needs just
 * those two.
 */
#include "embedder/image_prep.hpp"

#include <algorithm>
#include <cmath>

namespace tovimar {

namespace {

float catmull_rom(float x) {
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// For each output position along one axis: the first input index and the weights.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};

float triangle(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

using Kernel = float (*)(float);

// `radius` is the kernel's support at scale 1; it widens by the scale factor when shrinking.
Taps make_taps(int in_size, int out_size, Kernel kernel, float radius) {
  Taps taps;
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  // Held at 1 or more, so enlarging uses the kernel at its own width while shrinking widens it to
  // cover the skipped pixels. For the triangle from 4 pixels to 2, ratio and support are 2; output
  // 0 has its centre at 1 and reads inputs 0 to 2 with raw weights 0.75, 0.75 and 0.25.
  const float scale = std::max(ratio, 1.0f);
  const float support = radius * scale;
  for (int o = 0; o < out_size; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    int left = std::clamp(static_cast<int>(std::floor(centre - support)), 0, in_size - 1);
    // At least left + 1, so an output position has one input or more, and at most in_size, so no
    // tap reads past the edge.
    int right = std::clamp(static_cast<int>(std::ceil(centre + support)), left + 1, in_size);
    std::vector<float> w;
    float sum = 0;
    for (int i = left; i < right; ++i) {
      // Centre is measured from the pixel edge; taking off 0.5 makes it comparable with the index
      // i.
      float v = kernel((static_cast<float>(i) - (centre - 0.5f)) / scale);
      w.push_back(v);
      sum += v;
    }
    // Brings the weights to a total of 1, so a flat area keeps its brightness even at a border
    // where part of the kernel is cut off.
    if (sum != 0)
      for (float& v : w) v /= sum;
    taps.first.push_back(left);
    taps.weights.push_back(std::move(w));
  }
  return taps;
}

}  // namespace

namespace {

RgbImage resize_separable(const RgbImage& image, int width, int height, Kernel kernel, float radius) {
  if (image.width == width && image.height == height) return image;
  if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) return RgbImage{width, height, {}};
  // Rows first into floats, then columns, rounding once at the end.
  const Taps vt = make_taps(image.height, height, kernel, radius);
  // Has the new height but still the old width, and starts at zero because the weighted source
  // rows are added into it.
  std::vector<float> mid(static_cast<std::size_t>(image.width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const auto& w = vt.weights[static_cast<std::size_t>(y)];
    float* row = mid.data() + static_cast<std::size_t>(y) * image.width * 3;
    for (std::size_t k = 0; k < w.size(); ++k) {
      const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(vt.first[static_cast<std::size_t>(y)] + static_cast<int>(k)) * image.width * 3;
      for (int i = 0; i < image.width * 3; ++i) row[i] += w[k] * src[i];
    }
  }
  const Taps ht = make_taps(image.width, width, kernel, radius);
  RgbImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    const float* row = mid.data() + static_cast<std::size_t>(y) * image.width * 3;
    for (int x = 0; x < width; ++x) {
      const auto& w = ht.weights[static_cast<std::size_t>(x)];
      const int first = ht.first[static_cast<std::size_t>(x)];
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < w.size(); ++k) {
        const float* px = row + static_cast<std::size_t>(first + static_cast<int>(k)) * 3;
        acc[0] += w[k] * px[0];
        acc[1] += w[k] * px[1];
        acc[2] += w[k] * px[2];
      }
      std::uint8_t* dst = out.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      // Clamped while still a float, since casting a value outside 0..255 to a byte is undefined.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>(std::clamp(std::round(acc[c]), 0.0f, 255.0f));
    }
  }
  return out;
}

}  // namespace

RgbImage resize_catmull_rom(const RgbImage& image, int width, int height) {
  return resize_separable(image, width, height, catmull_rom, 2.0f);
}

RgbImage resize_triangle(const RgbImage& image, int width, int height) {
  return resize_separable(image, width, height, triangle, 1.0f);
}

std::vector<float> planar_normalized(const RgbImage& image, const std::array<float, 3>& mean,
                                     const std::array<float, 3>& std) {
  const std::size_t plane = static_cast<std::size_t>(image.width) * image.height;
  std::vector<float> out(plane * 3);
  // Goes from interleaved to one plane per channel. In a 2 x 2 picture plane is 4, so channel 1 of
  // pixel 1 moves from index 4 to index 5.
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t c = 0; c < 3; ++c)
      out[c * plane + p] = (static_cast<float>(image.pixels[p * 3 + c]) / 255.0f - mean[c]) / std[c];
  return out;
}

}  // namespace tovimar
