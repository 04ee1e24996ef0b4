/*
 * Reads the export records from JSON, one reader per type. Each reader names its fields to a
 * RecordReader, lets it check the value, then fills the struct field by field and returns at the
 * first error. Larger records reach the smaller ones through their field types, so a bad keyframe
 * fails the whole request. Values are taken without range checks here; the code that uses them
 * holds them to limits.
 */
#include "editing/export_request.hpp"

#include <algorithm>

namespace tovimar {

// The floor covers an end at or before the start: 5 to 5.02 counts as 0.1, and 2 to 6.5 as 4.5.
// Both timeline writers advance by this length, so a clip with finite times takes up some time on
// the timeline.
double clip_length(const ExportClip& clip) { return std::max(clip.end - clip.start, 0.1); }

// Centres outside 0 to 1 are accepted; crop_window later holds the offset inside the frame.
Result<ReframeKey> JsonReader<ReframeKey>::read(const json& v) {
  RecordReader r(v, "ReframeKey", {"t", "cx", "cy"});
  TRY_STATUS(r.check());
  ReframeKey k;
  k.t = TRY(r.required<double>("t"));
  k.cx = TRY(r.required<double>("cx"));
  k.cy = TRY(r.required<double>("cy"));
  return k;
}

// An empty key list or fractions of 1 are valid input, which crop_window answers with no crop.
Result<ClipReframe> JsonReader<ClipReframe>::read(const json& v) {
  RecordReader r(v, "ClipReframe", {"keyframes", "cropW", "cropH"});
  TRY_STATUS(r.check());
  ClipReframe c;
  c.keyframes = TRY(r.required<std::vector<ReframeKey>>("keyframes"));
  c.crop_w = TRY(r.required<double>("cropW"));
  c.crop_h = TRY(r.required<double>("cropH"));
  return c;
}

// start and end are not compared here; clip_length deals with an end before the start.
Result<ExportClip> JsonReader<ExportClip>::read(const json& v) {
  RecordReader r(v, "ExportClip", {"path", "start", "end", "reframe"});
  TRY_STATUS(r.check());
  ExportClip c;
  c.path = TRY(r.required<std::string>("path"));
  c.start = TRY(r.required<double>("start"));
  c.end = TRY(r.required<double>("end"));
  c.reframe = TRY(r.required<std::optional<ClipReframe>>("reframe"));
  return c;
}

// A negative inPoint or offset is let through and has no effect in the mix, where both count only
// above zero.
Result<AudioTrack> JsonReader<AudioTrack>::read(const json& v) {
  RecordReader r(v, "AudioTrack", {"path", "gain", "inPoint", "offset", "dur"});
  TRY_STATUS(r.check());
  AudioTrack a;
  a.path = TRY(r.required<std::string>("path"));
  a.gain = TRY(r.with_default<double>("gain", 1.0));
  a.in_point = TRY(r.with_default<double>("inPoint", 0));
  a.offset = TRY(r.with_default<double>("offset", 0));
  a.dur = TRY(r.required<std::optional<double>>("dur"));
  return a;
}

// start and dur have no default, unlike gain. The mix treats negative values of either as zero.
Result<NarrationClip> JsonReader<NarrationClip>::read(const json& v) {
  RecordReader r(v, "NarrationClip", {"path", "start", "dur", "gain"});
  TRY_STATUS(r.check());
  NarrationClip n;
  n.path = TRY(r.required<std::string>("path"));
  n.start = TRY(r.required<double>("start"));
  n.dur = TRY(r.required<double>("dur"));
  n.gain = TRY(r.with_default<double>("gain", 1.0));
  return n;
}

// Colour and position stay plain text, so an unknown word is not an error at this point.
Result<SubtitleStyle> JsonReader<SubtitleStyle>::read(const json& v) {
  RecordReader r(v, "SubtitleStyle", {"size", "color", "position"});
  TRY_STATUS(r.check());
  SubtitleStyle s;
  s.size = TRY(r.required<double>("size"));
  s.color = TRY(r.required<std::string>("color"));
  s.position = TRY(r.required<std::string>("position"));
  return s;
}

Result<Subtitle> JsonReader<Subtitle>::read(const json& v) {
  RecordReader r(v, "Subtitle", {"start", "end", "text", "style"});
  TRY_STATUS(r.check());
  Subtitle s;
  s.start = TRY(r.required<double>("start"));
  s.end = TRY(r.required<double>("end"));
  s.text = TRY(r.required<std::string>("text"));
  s.style = TRY(r.required<std::optional<SubtitleStyle>>("style"));
  return s;
}

// The defaults given here repeat the member initialisers of ExportRequest. Change both together,
// or a request read from JSON will differ from one built in code.
Result<ExportRequest> JsonReader<ExportRequest>::read(const json& v) {
  RecordReader r(v, "ExportRequest",
                 {"clips", "out", "aspect", "resolution", "audio", "subtitles", "subtitleStyle", "burnSubtitles",
                  "keepSourceAudio", "narration", "duck"});
  TRY_STATUS(r.check());
  ExportRequest q;
  q.clips = TRY(r.required<std::vector<ExportClip>>("clips"));
  q.out = TRY(r.required<std::string>("out"));
  q.aspect = TRY(r.with_default<std::string>("aspect", "16:9"));
  q.resolution = TRY(r.with_default<std::uint32_t>("resolution", 1080));
  q.audio = TRY(r.required<std::optional<AudioTrack>>("audio"));
  q.subtitles = TRY(r.with_default<std::vector<Subtitle>>("subtitles", {}));
  q.subtitle_style = TRY(r.required<std::optional<SubtitleStyle>>("subtitleStyle"));
  q.burn_subtitles = TRY(r.with_default<bool>("burnSubtitles", false));
  q.keep_source_audio = TRY(r.with_default<bool>("keepSourceAudio", true));
  q.narration = TRY(r.with_default<std::vector<NarrationClip>>("narration", {}));
  q.duck = TRY(r.with_default<bool>("duck", false));
  return q;
}

}  // namespace tovimar
