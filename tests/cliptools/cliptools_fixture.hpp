#pragma once
// Synthetic clip-tool models and clips for the clip-tool tests.
//
// The person detector has the YOLOX shape (input "images" [1, 3, 416, 416] in BGR
// 0..255, output [1, 3549, 6]): every cell of the stride-32 grid reports as
// objectness the share of red in it (R - G over 255), class 0 with score 1 and a
// box of one cell; the finer strides report nothing. The inpainter has the MI-GAN
// shape (8-bit planar image and mask in, image out) and paints the holes (mask 0)
// mid grey.
#include <filesystem>

namespace tovimar::test {

const std::filesystem::path& red_person_detector();
const std::filesystem::path& grey_inpainter();

// Copies them in as the downloaded "yolox" and "migan" models.
void install_person_detector();
void install_inpainter();

// 640 x 360 at 10 frames per second: black with a red 100 x 100 square whose left
// edge moves from x = 20 at 200 pixels per second.
std::filesystem::path make_moving_square_clip(const std::filesystem::path& out, double seconds);

}  // namespace tovimar::test
