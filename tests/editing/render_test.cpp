/*
 * Renders small generated clips to real films and measures the results with ffprobe and ffmpeg.
 * The helpers near each test reduce a film to sizes, lengths, volumes, single frames or whole
 * decoded pictures and sound, which the tests compare with the timeline's arithmetic. Two tests
 * render the same request in both of the renderer's modes and require matching films. The last
 * ones go through an App, as a background job and as the export_timeline command. The Render
 * fixture gives each test a temporary folder and gathers progress events, and most tests end by
 * checking that the work folders are gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>

#include "api/jobs.hpp"
#include "api/routes/export.hpp"
#include "api/tray_status.hpp"
#include "app/api_services.hpp"
#include "app/dispatcher.hpp"
#include "editing/render.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

namespace tovimar {
namespace {

struct Streams {
  double duration = 0;
  int width = 0, height = 0;
  int sample_rate = 0;
  int video = 0, audio = 0;
};

// Counts the streams and keeps the size of the last video stream and the rate of the last audio
// one. If ffprobe fails, the expectation reports it and all values stay 0.
Streams probe(const fs::path& file) {
  auto out = run_process(ProcessCommand{"ffprobe", {"-v", "error", "-show_format", "-show_streams", "-of", "json", file.string()}});
  EXPECT_TRUE(out && out->success()) << file;
  Streams s;
  if (!out || !out->success()) return s;
  auto j = json::parse(out->stdout_text);
  // ffprobe writes durations and sample rates as JSON strings but widths and heights as numbers,
  // hence the different conversions.
  s.duration = std::stod(j["format"]["duration"].get<std::string>());
  for (const auto& st : j["streams"]) {
    if (st["codec_type"] == "video") {
      ++s.video;
      s.width = st["width"];
      s.height = st["height"];
    } else if (st["codec_type"] == "audio") {
      ++s.audio;
      s.sample_rate = std::stoi(st["sample_rate"].get<std::string>());
    }
  }
  return s;
}

// Mean volume in dB of `file`'s sound from `from` for `len` seconds, after `filter`.
double mean_volume(const fs::path& file, double from, double len, const std::string& filter) {
  // volumedetect prints its result to stderr at info level, so a quieter log level would leave
  // nothing to search. The filter runs first, which lets a caller measure one band of the sound.
  // The null output discards the decoded audio.
  auto out = run_process(ProcessCommand{"ffmpeg", {"-nostdin", "-v", "info", "-ss", std::to_string(from), "-t",
                                                   std::to_string(len), "-i", file.string(), "-vn", "-af",
                                                   filter + ",volumedetect", "-f", "null", "-"}});
  EXPECT_TRUE(out && out->success());
  std::smatch m;
  static const std::regex re(R"(mean_volume: (-?[0-9.]+) dB)");
  if (!out || !std::regex_search(out->stderr_text, m, re)) return 0;
  return std::stod(m[1]);
}

// One decoded frame at `t` as raw bytes.
std::string frame_at(const fs::path& file, double t) {
  // Only grey values are returned, so two frames compare equal when their brightness matches, even
  // if their colours differ.
  auto out = run_process(ProcessCommand{"ffmpeg", {"-nostdin", "-v", "error", "-ss", std::to_string(t), "-i", file.string(),
                                                   "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"}});
  EXPECT_TRUE(out && out->success());
  return out ? out->stdout_text : "";
}

JobEvents events_of(App& app) { return api_services(app)->events; }

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    dir = test::make_temp_dir("render");
  }
  // Renders, collecting the progress payloads.
  Result<RenderOutcome> render(const ExportRequest& req) {
    // Each render takes a new id, which its progress payloads carry. The payloads pile up in
    // events over the renders of one test; a test that counts them per render has to clear the
    // vector itself.
    RenderContext ctx{cache_dir(), [this](const json& p) { events.push_back(p); }, next_render_id(), 2};
    return compose_export(req, ctx);
  }
  // An export folder that was never made counts as gone, and so does an empty one: a render may
  // leave the parent folder but nothing in it.
  bool work_folders_gone() {
    auto d = *cache_dir() / "export";
    std::error_code ec;
    return !fs::exists(d) || fs::is_empty(d, ec);
  }

  fs::path dir;
  std::vector<json> events;
};

TEST_F(Render, ClipsAndStillsToOneFilm) {
  auto moving = test::make_colour_clip(dir / "moving.mp4", {{"red", 1.5}, {"green", 1.5}}, /*audio=*/true);
  auto still = test::make_still(dir / "still.jpg", 320, 200);
  auto silent = test::make_colour_clip(dir / "silent o'clip.mp4", {{"blue", 1}});

  ExportRequest req;
  // Each clip is path, start, end and an optional crop. Together they cover a still image, an
  // ordinary cut, a source without sound whose end lies before its start, and a cut that outlasts
  // its source.
  req.clips = {{still.string(), 0, 1, {}},
               {moving.string(), 0.5, 2.0, {}},
               {silent.string(), 0.2, 0.1, {}},  // reversed: lasts 0.1 s
               {moving.string(), 2.5, 4.0, {}}};  // runs past the source's end: held to 1.5 s
  req.out = (dir / "film.mp4").string();
  req.resolution = 240;
  req.aspect = "4:3";  // any other aspect is landscape
  auto r = render(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, req.out);
  EXPECT_FALSE(r->warning);

  auto s = probe(req.out);
  // A real 4:3 picture would be 320 wide at this height, so this width also proves the fallback to
  // 16:9.
  EXPECT_EQ(s.width, 428);  // 426.67 rounds to 427, made even upwards
  EXPECT_EQ(s.height, 240);
  EXPECT_EQ(s.video, 1);
  // The still and the silent clip bring no sound, yet the film has one continuous audio stream.
  EXPECT_EQ(s.audio, 1);
  EXPECT_EQ(s.sample_rate, 48000);
  EXPECT_NEAR(s.duration, 1 + 1.5 + 0.1 + 1.5, 0.1 + 0.03) << "within a frame at 10 fps and an audio packet";

  std::vector<std::string> seen;
  for (const auto& e : events) {
    seen.push_back(fmt::format("{} {}/{}", e["stage"].get<std::string>(), e["done"].get<int>(), e["total"].get<int>()));
    EXPECT_EQ(e["render_id"], events.front()["render_id"]);
  }
  // Done counts the clips finished before each step, so the trim events run from 0 to 3 and the
  // later stages show all four.
  EXPECT_EQ(seen, (std::vector<std::string>{"trim 0/4", "trim 1/4", "trim 2/4", "trim 3/4", "concat 4/4", "compose 4/4",
                                            "done 4/4"}));
  EXPECT_TRUE(work_folders_gone());
  EXPECT_FALSE(fs::exists(dir / "film.srt")) << "no subtitles, no side-car";
}

TEST_F(Render, BurntSubtitlesChangeThePicture) {
  auto clip = test::make_colour_clip(dir / "c.mp4", {{"gray", 2}});
  ExportRequest req;
  req.clips = {{clip.string(), 0, 2, {}}};
  req.resolution = 240;
  req.subtitles = {{0, 2, "HELLO WORLD", SubtitleStyle{120, "#ffff00", "bottom"}}};
  req.out = (dir / "plain.mp4").string();
  ASSERT_TRUE(render(req));
  req.burn_subtitles = true;
  req.out = (dir / "burnt.mp4").string();
  auto r = render(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->warning);
  // Both films come from the same request apart from burning, so a difference at the same instant
  // is the text.
  EXPECT_NE(frame_at(dir / "plain.mp4", 1), frame_at(dir / "burnt.mp4", 1));
  // The side-car holds a number, the time range with a comma before the milliseconds, the text and
  // a blank line.
  EXPECT_EQ(test::read_text(dir / "burnt.srt"), "1\n00:00:00,000 --> 00:00:02,000\nHELLO WORLD\n\n");
  EXPECT_TRUE(fs::exists(dir / "plain.srt")) << "the side-car is written without burning too";
  EXPECT_EQ(probe(dir / "burnt.mp4").sample_rate, 48000);
  EXPECT_TRUE(work_folders_gone());
}

TEST_F(Render, NarrationLowersTheBackground) {
  auto clip = test::make_colour_clip(dir / "c.mp4", {{"black", 6}});
  // The background hums at 200 Hz and the voice at 3000 Hz, far enough apart for the filters below
  // to measure each alone. At 8 s the background outlasts the 6 s film and must be cut.
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=200:duration=8", (dir / "bg.wav").string()});
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=3000:duration=2", (dir / "voice.wav").string()});
  ExportRequest req;
  req.clips = {{clip.string(), 0, 6, {}}};
  req.resolution = 240;
  req.keep_source_audio = false;
  req.audio = AudioTrack{(dir / "bg.wav").string(), 1.0, 0, 0, std::nullopt};
  // The narration starts at 3 s and lasts 2 s at full gain.
  req.narration = {{(dir / "voice.wav").string(), 3, 2, 1.0}};
  req.duck = true;
  req.out = (dir / "ducked.mp4").string();
  auto r = render(req);
  ASSERT_TRUE(r) << r.error();
  auto s = probe(req.out);
  EXPECT_NEAR(s.duration, 6, 0.1);
  EXPECT_EQ(s.sample_rate, 48000);
  // The background's band, before the narration and while it plays (0.25 is -12 dB).
  double before = mean_volume(req.out, 1, 1.5, "lowpass=f=400,lowpass=f=400");
  // Measures 3.3 to 4.7 s, well inside the narration's 3 to 5 s, so any fade at its edges stays
  // out. The low-pass runs twice for a steeper cut against the voice.
  double during = mean_volume(req.out, 3.3, 1.4, "lowpass=f=400,lowpass=f=400");
  // A gain of 0.25 is 20 * log10(0.25), about -12 dB; asking for 7 leaves room for filter leakage
  // and encoding.
  EXPECT_GT(before - during, 7) << before << " dB before, " << during << " dB during the narration";
  double voice = mean_volume(req.out, 3.3, 1.4, "highpass=f=1500,highpass=f=1500");
  EXPECT_GT(voice, during) << "the narration is heard over the lowered background";
}

TEST_F(Render, RefusalsLeaveNothingBehind) {
  auto clip = test::make_colour_clip(dir / "c.mp4", {{"red", 1}});
  // Returns a fresh valid request each time, so each case below breaks one thing only.
  auto base = [&] {
    ExportRequest req;
    req.clips = {{clip.string(), 0, 1, {}}};
    req.resolution = 240;
    req.out = (dir / "o.mp4").string();
    return req;
  };
  ExportRequest empty = base();
  empty.clips.clear();
  EXPECT_EQ(render(empty).error(), "时间线为空");
  // Has to be checked before the other renders, since they may leave the empty export folder
  // behind.
  EXPECT_FALSE(fs::exists(*cache_dir() / "export")) << "no folder made for an empty timeline";

  ExportRequest missing = base();
  missing.clips.push_back({(dir / "gone.mp4").string(), 0, 1, {}});
  EXPECT_EQ(render(missing).error(), "处理切片失败 " + (dir / "gone.mp4").string() + "：No such file or directory");

  ExportRequest folder = base();
  folder.audio = AudioTrack{dir.string(), 1, 0, 0, std::nullopt};
  // A bad audio track is reported as a failure of composing, not of a clip.
  EXPECT_EQ(render(folder).error(), "合成失败：" + dir.string() + ": not a regular file");

  ExportRequest late = base();
  // The source lasts 1 s, so a cut from 5 to 6 s holds nothing to render.
  late.clips[0].start = 5;
  late.clips[0].end = 6;
  auto e = render(late);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("处理切片失败 " + clip.string() + "：")) << e.error();

  const std::string refusal = "out_path is one of the timeline's source files; refusing to overwrite it.";
  ExportRequest over = base();
  over.out = clip.string();
  EXPECT_EQ(render(over).error(), refusal);
  // The link has another path but is the same file, so comparing path text would not be enough to
  // protect the source.
  fs::create_hard_link(clip, dir / "same.mp4");
  over.out = (dir / "same.mp4").string();
  EXPECT_EQ(render(over).error(), refusal);

  // Events from all the renders above are in here, and none of them may have ended as done.
  EXPECT_TRUE(events.empty() || events.back()["stage"] != "done");
  EXPECT_TRUE(work_folders_gone());
  EXPECT_FALSE(fs::exists(dir / "o.mp4"));
  // The refused overwrite must not have emptied the source either.
  EXPECT_GT(fs::file_size(clip), 0u);
}

// The film as tiny grey pictures, one per frame, and its sound as 8 kHz mono samples.
struct Decoded {
  std::vector<std::string> frames;
  std::vector<std::int16_t> sound;
};

Decoded decode(const fs::path& file) {
  Decoded d;
  auto pictures = run_process(ProcessCommand{"ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-vf",
                                                        "scale=16:12,format=gray", "-f", "rawvideo", "-"}});
  EXPECT_TRUE(pictures && pictures->success());
  // One grey picture of 16x12 is 192 bytes, and an incomplete one at the end is dropped. On
  // failure the list stays empty.
  if (pictures)
    for (std::size_t at = 0; at + 192 <= pictures->stdout_text.size(); at += 192)
      d.frames.push_back(pictures->stdout_text.substr(at, 192));
  auto sound = run_process(ProcessCommand{"ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-vn", "-ac", "1",
                                                     "-ar", "8000", "-f", "s16le", "-"}});
  EXPECT_TRUE(sound && sound->success());
  if (sound) {
    // Two bytes per sample. They are copied as they are, which relies on a little-endian machine
    // to match s16le.
    d.sound.resize(sound->stdout_text.size() / 2);
    std::memcpy(d.sound.data(), sound->stdout_text.data(), d.sound.size() * 2);
  }
  return d;
}

// What each stream is, without its length.
std::vector<json> stream_layout(const fs::path& file) {
  auto out = run_process(ProcessCommand{"ffprobe", {"-v", "error", "-show_streams", "-of", "json", file.string()}});
  EXPECT_TRUE(out && out->success());
  std::vector<json> layout;
  if (!out) return layout;
  for (const auto& st : json::parse(out->stdout_text)["streams"]) {
    json kept;
    // Only properties that must agree between two renders are kept; lengths and bit rates may
    // differ slightly.
    for (const char* key : {"codec_type", "codec_name", "profile", "width", "height", "pix_fmt", "sample_aspect_ratio",
                            "r_frame_rate", "time_base", "sample_rate", "channels", "channel_layout"})
      if (st.contains(key)) kept[key] = st[key];
    layout.push_back(kept);
  }
  return layout;
}

// Sound level in dB from `from` to `to` seconds of 8 kHz samples.
double level(const std::vector<std::int16_t>& sound, double from, double to) {
  // Times past the end are held to the last sample, so a window may overrun the sound. An empty
  // window gives 0.
  auto a = std::min(sound.size(), std::size_t(from * 8000)), b = std::min(sound.size(), std::size_t(to * 8000));
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += double(sound[i]) * sound[i];
  // The mean square in dB, with 1 added so that pure silence gives 0 instead of minus infinity. A
  // steady amplitude of about 560 gives 55 dB and one of about 56 gives 35 dB.
  return b > a ? 10 * std::log10(sum / double(b - a) + 1) : 0;
}

// The one-run film against the clip-by-clip one: the same pictures frame by
// frame (each clip's length, the still, the held end, the moving crop on the
// clip's own clock, the subtitles), the same streams, and the sound at the
// timeline's times.
TEST_F(Render, OneRunGivesTheFilmOfTheClipByClipRender) {
  auto moving = test::make_colour_clip(dir / "moving.mp4", {{"red", 1.5}, {"green", 1.5}}, /*audio=*/true);
  auto still = test::make_still(dir / "still.jpg", 320, 200);
  // A name the filter graph would read as labels, chains and options.
  auto odd = test::make_colour_clip(dir / "a[0:v];b,c='d'[v].mp4", {{"blue", 1}});
  // Red on the left, white on the right: a crop moving across shows the clip's own clock.
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=3", "-f", "lavfi", "-i",
                    "color=c=white:s=64x48:r=10:d=3", "-filter_complex", "[0:v][1:v]hstack[v]", "-map", "[v]",
                    "-pix_fmt", "yuv420p", (dir / "halves.mp4").string()});
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=200:duration=8", (dir / "bg.wav").string()});
  test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=3000:duration=1", (dir / "voice.wav").string()});

  ExportRequest plain;
  // On the timeline these clips lie at 0 to 1.5, 1.5 to 2.3, 2.3 to 2.4, 2.4 to 3.9 and 3.9 to 5.4
  // s. The crop is half the picture wide and its centre goes from 0.25 to 0.75, so it slides from
  // the red half to the white half. Its keys run from 0 to 1.5 although the cut starts 1 s into
  // the source, which shows that they count from the clip's start.
  plain.clips = {{moving.string(), 0.5, 2.0, {}},  // sound from 0 to 1.5
                 {still.string(), 0, 0.8, {}},
                 {odd.string(), 0.2, 0.1, {}},  // reversed: lasts 0.1 s
                 {(dir / "halves.mp4").string(), 1.0, 2.5, ClipReframe{{{0, 0.25, 0.5}, {1.5, 0.75, 0.5}}, 0.5, 1}},
                 {moving.string(), 2.5, 4.0, {}}};  // past the source's end: held, sound from 3.9 to 4.4
  plain.resolution = 240;
  const double length = 1.5 + 0.8 + 0.1 + 1.5 + 1.5;
  // Without the clips' own sound the background and the narration are all there is to hear.
  ExportRequest mixed = plain;
  // Silences the clips, leaving a background taken from 1 s into its file, starting at 0.5 s with
  // half gain, and a narration from 2 to 3 s that lowers it.
  mixed.keep_source_audio = false;
  mixed.audio = AudioTrack{(dir / "bg.wav").string(), 0.5, 1, 0.5, std::nullopt};
  mixed.narration = {{(dir / "voice.wav").string(), 2, 1, 1.0}};
  mixed.duck = true;
  mixed.subtitles = {{0.5, 3, "HELLO", SubtitleStyle{120, "#ffff00", "bottom"}}};
  mixed.burn_subtitles = true;

  for (ExportRequest* req : {&plain, &mixed}) {
    SCOPED_TRACE(req == &plain ? "plain" : "mixed and subtitled");
    // Keyed by mode: false is the film made in one run, true the one made clip by clip.
    std::map<bool, fs::path> films;
    for (bool clip_by_clip : {false, true}) {
      req->out = (dir / fmt::format("{}-{}.mp4", req == &plain ? "plain" : "mixed", clip_by_clip)).string();
      // The last value chooses the mode. No progress callback is given here, so the renderer has
      // to work without one.
      RenderContext ctx{cache_dir(), nullptr, next_render_id(), 2, clip_by_clip};
      auto r = compose_export(*req, ctx);
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->warning);
      films[clip_by_clip] = req->out;
    }
    EXPECT_EQ(stream_layout(films[false]), stream_layout(films[true]));
    EXPECT_NEAR(probe(films[false]).duration, length, 0.03);

    Decoded a = decode(films[false]), b = decode(films[true]);
    ASSERT_EQ(a.frames.size(), b.frames.size()) << "every clip lasts as long";
    // Adding 0.5 before the cut to an integer rounds to the nearest frame: 5.4 s at 10 fps is 54,
    // even if the sum of the lengths comes out slightly low.
    EXPECT_EQ(a.frames.size(), std::size_t(length * 10 + 0.5));
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
      // The largest difference of any pixel in the pair of frames. The bytes go through uint8_t
      // because char may be signed, which would turn a grey of 200 into -56. Lossy encoding rules
      // out exact equality, so 24 of 255 is allowed.
      int worst = 0;
      for (std::size_t i = 0; i < a.frames[f].size(); ++i)
        worst = std::max(worst, std::abs(int(std::uint8_t(a.frames[f][i])) - int(std::uint8_t(b.frames[f][i]))));
      EXPECT_LE(worst, 24) << "frame " << f << " differs";
    }
    EXPECT_NEAR(double(a.sound.size()), length * 8000, 8000 * 0.03);
    if (req == &plain) {
      // Both windows stay a little inside the two stretches where the moving clip has sound, 0 to
      // 1.5 and 3.9 to 4.4 s, so codec smearing at the edges does not count.
      for (auto [from, to] : {std::pair{0.05, 1.4}, {3.95, 4.35}})
        EXPECT_GT(level(a.sound, from, to), 55) << "sound from " << from << " to " << to;
      // The still, the reversed clip and the crop bring no sound, and neither does the last clip
      // once its source has run out.
      for (auto [from, to] : {std::pair{1.6, 3.85}, {4.5, length}})
        EXPECT_LT(level(a.sound, from, to), 35) << "silence from " << from << " to " << to;
    } else {
      // Comparing quarter seconds also catches sound that is right on the whole but shifted or
      // lowered at the wrong time.
      for (double at = 0; at + 0.25 <= length; at += 0.25)
        EXPECT_NEAR(level(a.sound, at, at + 0.25), level(b.sound, at, at + 0.25), 1.5) << "at " << at << " s";
    }
  }
  EXPECT_TRUE(work_folders_gone());
}

// Where each tone of the sound starts, in seconds: a sample louder than
// `threshold` after at least 0.1 s below it.
std::vector<double> onsets(const std::vector<std::int16_t>& sound, int threshold = 1000) {
  std::vector<double> found;
  // Starts at the full 0.1 s, which is 800 samples at 8 kHz, so a tone on the very first sample is
  // found as well.
  std::size_t quiet = 800;
  for (std::size_t i = 0; i < sound.size(); ++i) {
    // A tone passes through zero many times, so quiet samples occur inside it too. At 1000 Hz a
    // cycle is 8 samples, far from the 800 that mark a real pause, and the next loud sample resets
    // the count.
    if (std::abs(int(sound[i])) <= threshold) {
      ++quiet;
      continue;
    }
    if (quiet >= 800) found.push_back(double(i) / 8000);
    quiet = 0;
  }
  return found;
}

// Seconds of each stream, by type.
std::map<std::string, double> stream_lengths(const fs::path& file) {
  auto out = run_process(ProcessCommand{"ffprobe", {"-v", "error", "-show_streams", "-of", "json", file.string()}});
  EXPECT_TRUE(out && out->success());
  std::map<std::string, double> lengths;
  if (!out) return lengths;
  const json root = json::parse(out->stdout_text);
  // One entry per type: with two streams of the same type the later length would replace the
  // earlier one.
  for (const auto& st : root["streams"]) lengths[st["codec_type"].get<std::string>()] = std::stod(st["duration"].get<std::string>());
  return lengths;
}

// A timeline longer than one run takes, made in parts and clip by clip: every
// clip's tone where the timeline puts it (the sound does not drift at the
// joins), the sound as long as the picture, the subtitle over a join drawn at
// the film's time, and both films the same frame by frame.
TEST_F(Render, LongTimelinesStayInSync) {
  // Red and blue sources, each with a tone from 0.3 to 0.5 s.
  std::vector<fs::path> sources;
  // The volume filter mutes the sound outside 0.3 to 0.5 s, leaving one short tone whose start can
  // be located.
  for (const char* colour : {"red", "blue"}) {
    sources.push_back(dir / fmt::format("{}.mp4", colour));
    test::run_ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c={}:s=64x48:r=10:d=1", colour), "-f", "lavfi", "-i",
                      "sine=frequency=1000:duration=1", "-af", "volume=enable='not(between(t,0.3,0.5))':volume=0",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                      sources.back().string()});
  }
  constexpr std::size_t clips = 20;
  constexpr double clip_length = 0.6;
  ExportRequest req;
  // Cutting from 0.1 s moves the tone to 0.2 s into each clip. The sources alternate, so a clip
  // that is missing or out of place shows in the colours as well.
  for (std::size_t i = 0; i < clips; ++i) req.clips.push_back({sources[i % 2].string(), 0.1, 0.1 + clip_length, {}});
  req.resolution = 240;
  // Over the join of the two halves (at 6 s).
  req.subtitles = {{5.5, 6.3, "HELLO", SubtitleStyle{120, "#ffff00", "bottom"}}};
  req.burn_subtitles = true;
  const double length = clips * clip_length;

  std::map<bool, Decoded> films;
  for (bool clip_by_clip : {false, true}) {
    SCOPED_TRACE(clip_by_clip ? "clip by clip" : "in parts");
    // The counts below are for one render, so the payloads of the previous mode must go.
    events.clear();
    req.out = (dir / (clip_by_clip ? "clip-by-clip.mp4" : "parts.mp4")).string();
    RenderContext ctx{cache_dir(), [this](const json& p) { events.push_back(p); }, next_render_id(), 4, clip_by_clip};
    auto r = compose_export(req, ctx);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->warning);
    auto lengths = stream_lengths(req.out);
    EXPECT_NEAR(lengths["video"], length, 0.1 / 2);
    EXPECT_NEAR(lengths["audio"], lengths["video"], 0.1) << "the sound is as long as the picture, within a frame";
    films[clip_by_clip] = decode(req.out);
    const auto tones = onsets(films[clip_by_clip].sound);
    // With a tone missing or split, the pairing of tones and clips below would be off, so the test
    // stops here.
    ASSERT_EQ(tones.size(), clips);
    // Clip 10 should sound at 10 * 0.6 + 0.2 = 6.2 s. A drift of only 1 ms per join would add up
    // to 19 ms at the last clip and exceed the 15 ms allowed.
    for (std::size_t i = 0; i < clips; ++i)
      EXPECT_NEAR(tones[i], i * clip_length + 0.2, 0.015) << "clip " << i << "'s tone";
    // One trim event per clip plus one each for concat, compose and done: 23 in either mode.
    ASSERT_EQ(events.size(), clips + 3);
    for (std::size_t i = 0; i < clips; ++i) EXPECT_EQ(events[i]["stage"], "trim") << i;
    for (std::size_t i = 0; i < clips; ++i) EXPECT_EQ(events[i]["done"], i);
    EXPECT_EQ(events.back()["stage"], "done");
  }
  const Decoded& a = films[false];
  const Decoded& b = films[true];
  ASSERT_EQ(a.frames.size(), std::size_t(length * 10 + 0.5));
  ASSERT_EQ(a.frames.size(), b.frames.size());
  for (std::size_t f = 0; f < a.frames.size(); ++f) {
    int worst = 0;
    for (std::size_t i = 0; i < a.frames[f].size(); ++i)
      worst = std::max(worst, std::abs(int(std::uint8_t(a.frames[f][i])) - int(std::uint8_t(b.frames[f][i]))));
    EXPECT_LE(worst, 24) << "frame " << f << " differs";
  }
  const fs::path parts = dir / "parts.mp4";
  // Each pair of times lies within a single clip, 5.4 to 6 s and then 6 to 6.6 s, so the
  // background colour is the same and a difference must come from the subtitle.
  EXPECT_NE(frame_at(parts, 5.45), frame_at(parts, 5.75)) << "the subtitle is drawn from 5.5 s";
  EXPECT_NE(frame_at(parts, 6.05), frame_at(parts, 6.45)) << "to 6.3 s, after the join";
  EXPECT_TRUE(work_folders_gone());
}

TEST_F(Render, AClipThatCannotBeDecodedIsNamed) {
  auto good = test::make_colour_clip(dir / "good.mp4", {{"red", 1}});
  // The file exists and is not empty, so the failure has to come from decoding and not from a
  // missing source.
  test::write_text(dir / "broken.mp4", std::string(4096, 'x'));
  ExportRequest req;
  // The broken clip comes second: the message must point to it although a good clip precedes it in
  // the same render.
  req.clips = {{good.string(), 0, 1, {}}, {(dir / "broken.mp4").string(), 0, 1, {}}};
  req.resolution = 240;
  req.out = (dir / "o.mp4").string();
  auto r = render(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("处理切片失败 " + (dir / "broken.mp4").string() + "：")) << r.error();
  EXPECT_FALSE(fs::exists(req.out)) << "nothing is left at the output";
  EXPECT_TRUE(work_folders_gone());
}

// Renders take a while on a busy machine.
bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, std::chrono::minutes(3)); }

TEST_F(Render, ExportJobFollowsItsOwnRender) {
  HeadlessShell shell;
  App app(shell, 2);
  app.tray_status().hold(shell);
  auto clip = test::make_colour_clip(dir / "c.mp4", {{"red", 1}}, true);

  // Guards state_at_finish and job, which the listener uses and which may be on another thread
  // than the test.
  std::mutex m;
  std::optional<std::string> state_at_finish;
  auto job = *app.state().jobs->create("export");
  // Looks up the job's state at the moment the event arrives, which is how the test proves the
  // order: the state must already be final by then.
  app.listen("export-finished", [&](const std::string& payload) {
    std::lock_guard lock(m);
    EXPECT_EQ(payload, "null");
    state_at_finish = std::string(job_state_name(app.state().jobs->get(job)->state));
  });

  ExportRequest req;
  req.clips = {{clip.string(), 0, 1, {}}};
  req.resolution = 240;
  req.out = (dir / "job.mp4").string();
  // Another render's progress does not move this job.
  export_progress_listener(events_of(app), job, "mine")(R"({"done":1,"total":2,"stage":"trim","render_id":"other"})");
  // The listener was made for the id "mine" and the payload says "other", so a half-finished count
  // must leave this job at 0.
  EXPECT_EQ(app.state().jobs->get(job)->progress, 0);

  // The job and the request are copied into the task, which runs on after this statement; the app
  // is held by reference and must outlive it.
  app.spawn("export", [&app, job, req] { return export_task(events_of(app), job, req); });
  ASSERT_TRUE(eventually([&] { return app.state().jobs->get(job)->state != JobState::running; }));
  auto j = *app.state().jobs->get(job);
  EXPECT_EQ(j.state, JobState::done) << j.error.value_or("");
  EXPECT_EQ(j.result->at("path"), req.out);
  EXPECT_EQ(j.progress, 1);
  EXPECT_EQ(j.detail, "done");
  // The job reaches its final state before the event goes out, so seeing it done above does not
  // mean the listener has run.
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(m); return state_at_finish.has_value(); }));
  EXPECT_EQ(*state_at_finish, "done") << "the job is finished before export-finished";
  EXPECT_EQ(shell.tray_status(), "Tovimar: Idle");
  auto progress_events = shell.events_named("export-progress");
  ASSERT_FALSE(progress_events.empty());
  EXPECT_EQ(progress_events.front().payload["stage"], "trim");

  // A job with nothing to render fails with the render's text and still announces the end.
  auto failing = *app.state().jobs->create("export");
  {
    // The listener reads whichever job this variable names, so it is switched together with the
    // reset under the lock, before the second task starts.
    std::lock_guard lock(m);
    state_at_finish.reset();
    job = failing;
  }
  ExportRequest none;
  none.out = (dir / "none.mp4").string();
  app.spawn("export", [&app, failing, none] { return export_task(events_of(app), failing, none); });
  // The listener's value is the signal here, and it was cleared above, so the first job's ending
  // cannot satisfy the wait.
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(m); return state_at_finish.has_value(); }));
  EXPECT_EQ(*state_at_finish, "failed");
  EXPECT_EQ(app.state().jobs->get(failing)->error, "时间线为空");
  EXPECT_EQ(shell.tray_status(), "Tovimar: Idle");
  app.tray_status().release();
}

TEST_F(Render, TimelineCommand) {
  HeadlessShell shell;
  App app(shell, 2);
  auto clip = test::make_colour_clip(dir / "c.mp4", {{"red", 3}}, true);
  auto out = (dir / "cmd.mp4").string();
  // Three refusals from three depths: the argument is missing, the record lacks a field, and the
  // renderer itself rejects an empty timeline.
  EXPECT_EQ(call_command(app, "export_timeline", json::object()).error(),
            "invalid args `req` for command `export_timeline`: command export_timeline missing required key req");
  EXPECT_EQ(call_command(app, "export_timeline", {{"req", {{"clips", json::array()}}}}).error(),
            "invalid args `req` for command `export_timeline`: missing field `out`");
  EXPECT_EQ(call_command(app, "export_timeline", {{"req", {{"clips", json::array()}, {"out", out}}}}).error(), "时间线为空");
  // The unknown title key is skipped rather than refused, as in the record tests. Cutting 1 to 3 s
  // from the 3 s source gives the 2 s checked below.
  auto r = call_command(app, "export_timeline",
                        {{"req", {{"clips", {{{"path", clip.string()}, {"start", 1}, {"end", 3}}}},
                                  {"out", out}, {"resolution", 240}, {"title", "stray"}}}});
  ASSERT_TRUE(r) << r.error();
  // The command answers with the output path as a JSON string.
  EXPECT_EQ(*r, json(out));
  auto s = probe(out);
  EXPECT_NEAR(s.duration, 2, 0.1);
  EXPECT_EQ(s.width, 428);  // 426.67 rounds to 427, made even upwards
  EXPECT_EQ(shell.events_named("export-progress").back().payload["stage"], "done");
}

}  // namespace
}  // namespace tovimar
