#pragma once
// The timeline a render or a timeline-file export works on: clips in play order,
// the output, the frame shape, a background track, narration and subtitles.
// Each record reads from a JSON object (members by name, unknown ones skipped)
// or from an array (fields by position, trailing optional fields may be left
// out), with the reader's own error texts (util/json_records.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_records.hpp"

namespace tovimar {

// The centre of the crop window at `t` seconds from the clip's in-point, as
// fractions of the source width and height.
struct ReframeKey {
  double t = 0;
  double cx = 0.5;
  double cy = 0.5;
};

// A crop window of fixed size (fractions of the source) moving along keyframes.
struct ClipReframe {
  std::vector<ReframeKey> keyframes;
  double crop_w = 1;  // `cropW`
  double crop_h = 1;  // `cropH`
};

struct ExportClip {
  std::string path;
  double start = 0;
  double end = 0;
  std::optional<ClipReframe> reframe;
};

// The background track.
struct AudioTrack {
  std::string path;
  double gain = 1.0;
  double in_point = 0;            // `inPoint`: seconds skipped at the file's start
  double offset = 0;              // timeline second where it starts
  std::optional<double> dur;      // seconds of the file used; none or <= 0: to its end
};

struct NarrationClip {
  std::string path;
  double start = 0;  // timeline seconds
  double dur = 0;
  double gain = 1.0;
};

struct SubtitleStyle {
  double size = 0;        // pixels at 1080 lines; <= 0 means 64
  std::string color;      // "#RRGGBB"; empty means white
  std::string position;   // "top" or anything else (bottom)
};

struct Subtitle {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<SubtitleStyle> style;
};

struct ExportRequest {
  std::vector<ExportClip> clips;
  std::string out;
  std::string aspect = "16:9";
  std::uint32_t resolution = 1080;
  std::optional<AudioTrack> audio;
  std::vector<Subtitle> subtitles;
  std::optional<SubtitleStyle> subtitle_style;  // `subtitleStyle`
  bool burn_subtitles = false;                  // `burnSubtitles`
  bool keep_source_audio = true;                // `keepSourceAudio`
  std::vector<NarrationClip> narration;
  bool duck = false;
};

// Clip length on the timeline: max(end - start, 0.1) seconds.
double clip_length(const ExportClip& clip);

#define TOVIMAR_EDITING_READER(T)          \
  template <>                              \
  struct JsonReader<T> {                   \
    static Result<T> read(const json& v);  \
  };
TOVIMAR_EDITING_READER(ReframeKey)
TOVIMAR_EDITING_READER(ClipReframe)
TOVIMAR_EDITING_READER(ExportClip)
TOVIMAR_EDITING_READER(AudioTrack)
TOVIMAR_EDITING_READER(NarrationClip)
TOVIMAR_EDITING_READER(SubtitleStyle)
TOVIMAR_EDITING_READER(Subtitle)
TOVIMAR_EDITING_READER(ExportRequest)
#undef TOVIMAR_EDITING_READER

}  // namespace tovimar
