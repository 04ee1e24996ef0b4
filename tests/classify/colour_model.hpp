#pragma once
// A tiny image/text model for the classification tests, installed as the
// configured "siglip-b16": the image tower gives the mean colour of the
// normalised pixels (red, green, blue axes); the text tower, over a word-level
// tokenizer of every prompt word, puts "desert" and "sunset" on the red axis,
// "forest" on the green one and "ocean" on the blue one, and every other word
// at zero.
#include <filesystem>

namespace tovimar::test {

void install_colour_label_model();

}  // namespace tovimar::test
