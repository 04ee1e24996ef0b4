#pragma once
// One found moment: the hit record of every search, of a person's clips and of
// the picks of a draft cut.
#include <optional>
#include <string>

namespace tovimar {

struct Shot {
  std::string id;
  std::string path;    // the media file
  std::string source;  // the file's display name
  std::string thumb;   // the frame image shown for the hit; may be empty
  double start = 0;    // seconds into the file
  double end = 0;
  float score = 0;     // higher is better
  std::string kind;    // "clip" or "image"
  std::optional<std::string> speech;
  std::optional<std::string> caption;
  std::optional<std::string> onscreen;
};

}  // namespace tovimar
