// Frame preprocessing per frame: decode a 320-pixel-wide JPEG, resize to the tower's side
// (224 or 256) and lay it out channel-first.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "embedder/image_prep.hpp"

namespace {

// The image is made and written on the first call only; later calls return the same path, so both
// sizes decode identical bytes. Mat takes rows first, hence 180 x 320 for a frame 320 wide.
std::filesystem::path sample_jpeg() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "tovimar-bench-frame.jpg";
    cv::Mat img(180, 320, CV_8UC3);
    cv::randu(img, 0, 255);
    cv::GaussianBlur(img, img, {9, 9}, 3);  // photo-like rather than pure noise
    cv::imwrite(p.string(), img);
    return p;
  }();
  return path;
}

void preprocess_frame(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const auto path = sample_jpeg();
  for (auto _ : state) {
    // Reading and decoding stay inside the loop because they are part of the cost per frame. The
    // 16:9 frame goes to a square side x side directly, without a crop in between.
    auto image = tovimar::decode_rgb_image(path);
    if (!image) {
      state.SkipWithError(image.error().c_str());
      return;
    }
    auto pixels = tovimar::planar_normalized(tovimar::resize_catmull_rom(*image, side, side), {0.5f, 0.5f, 0.5f},
                                             {0.5f, 0.5f, 0.5f});
    benchmark::DoNotOptimize(pixels);
  }
  // One frame per iteration, so items per second are frames per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(preprocess_frame)->Arg(224)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
