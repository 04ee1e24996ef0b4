#pragma once
// A small library written straight through the store: `library` frames and
// `speech`, `captions` and `ocr` rows with the columns word search reads.
#include <string>
#include <vector>

#include "app/app.hpp"

namespace tovimar::test {

struct SeedItem {
  std::string path;
  std::string kind = "clip";
  std::vector<double> frame_times;  // thumbs are "<path>@<t>.jpg"
};
struct SeedSpeech {
  std::string path, text;
  double start, end;
};
struct SeedFrameText {
  std::string path, text;
  double t;
};

void seed_library(App& app, const std::vector<SeedItem>& items);
void seed_speech(App& app, const std::vector<SeedSpeech>& rows);
void seed_frame_texts(App& app, const std::string& table, const std::vector<SeedFrameText>& rows);

}  // namespace tovimar::test
