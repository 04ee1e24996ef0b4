/*
 * Checks beat detection from the outside in: whole audio files, then the onset envelope alone,
 * then the JSON text of a grid, and last the detect_beats command with its cache. The file tests
 * synthesise their audio with click_track and write_wav, so the true tempo and click times are
 * known by construction. The command test changes process-wide state, the PATH and the app
 * directories, and puts the PATH back before it asserts on what it gathered meanwhile.
 */
#include "cliptools/beats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "app/dispatcher.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// A mono 16-bit WAV at 44.1 kHz: `samples` as given.
void write_wav(const fs::path& path, const std::vector<float>& samples, int rate = 44100) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // Values go out in the machine's own byte order, which matches the little-endian WAV format on a
  // little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: a 44-byte header less 8 is 36, plus the samples.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  // Format chunk: 16 bytes long, PCM, one channel, the rate, rate * 2 bytes per second, 2 bytes
  // per frame, 16 bits per sample.
  u32(16), u16(1), u16(1), u32(static_cast<std::uint32_t>(rate)), u32(static_cast<std::uint32_t>(rate * 2)), u16(2),
      u16(16);
  out.write("data", 4);
  u32(data);
  for (float s : samples) {
    // Clamped before scaling, as a sample beyond 1.0 would not fit in 16 bits. 1.0 becomes 32767
    // and -1.0 becomes -32767.
    auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

// Short decaying 1.5 kHz clicks every 60/bpm seconds from `first`, over `seconds`.
std::vector<float> click_track(double bpm, double seconds, double first = 0.25) {
  const int rate = 44100;
  std::vector<float> s(static_cast<std::size_t>(seconds * rate), 0.0f);
  // No click starts in the last 50 ms, and the click count in the tempo test relies on the same
  // 0.05.
  for (double t = first; t < seconds - 0.05; t += 60.0 / bpm) {
    // Each start is rounded from the time in seconds, so the rounding to whole samples does not
    // add up from click to click.
    auto start = static_cast<std::size_t>(std::lround(t * rate));
    // 660 samples are about 15 ms. By then the decay is exp(-5.5), about 0.4 percent, so the cut
    // makes no second click.
    for (std::size_t j = 0; j < 660 && start + j < s.size(); ++j)
      s[start + j] = static_cast<float>(0.8 * std::exp(-double(j) / 120.0) * std::sin(2 * M_PI * 1500.0 * j / rate));
  }
  return s;
}

TEST(Beats, ClickTracksGiveTheirTempoAndBeats) {
  auto dir = test::make_temp_dir("clicks");
  for (double bpm : {90.0, 120.0, 128.0}) {
    SCOPED_TRACE(bpm);
    const double first = 0.25, seconds = 20.0, period = 60.0 / bpm;
    auto wav = dir / fmt::format("click{}.wav", bpm);
    write_wav(wav, click_track(bpm, seconds, first));
    // Through a lossy container as well, so the decoder does real work.
    auto m4a = dir / fmt::format("click{}.m4a", bpm);
    test::run_ffmpeg({"-i", wav.string(), "-c:a", "aac", "-b:a", "128k", m4a.string()});
    for (const auto& file : {wav, m4a}) {
      SCOPED_TRACE(file.filename().string());
      auto grid = beat_track(file);
      ASSERT_TRUE(grid) << grid.error();
      EXPECT_NEAR(grid->bpm, bpm, 0.5);
      // Every click but perhaps the first and last is found, each beat near a click.
      const int clicks = static_cast<int>((seconds - 0.05 - first) / period) + 1;
      // At 120 bpm, (20 - 0.05 - 0.25) / 0.5 is 39.4, so the track holds 40 clicks and 38 to 40
      // beats pass.
      EXPECT_GE(static_cast<int>(grid->beat_times.size()), clicks - 2);
      EXPECT_LE(static_cast<int>(grid->beat_times.size()), clicks) << ::testing::PrintToString(grid->beat_times);
      for (double t : grid->beat_times) {
        // Each beat is held against its nearest click, so a missed first click does not shift the
        // rest. At 120 bpm a beat at 0.76 gives k = 1 and is 0.01 off the click at 0.75.
        double k = std::round((t - first) / period);
        EXPECT_NEAR(t, first + k * period, 0.035) << "beat at " << t;
      }
      // With no downbeats the loop below would pass without checking anything.
      ASSERT_FALSE(grid->downbeat_times.empty());
      for (std::size_t i = 1; i < grid->downbeat_times.size(); ++i)
        EXPECT_NEAR(grid->downbeat_times[i] - grid->downbeat_times[i - 1], 4 * period, 0.05);
    }
  }
}

TEST(Beats, SilenceAndShortAudioHaveNoBeats) {
  auto dir = test::make_temp_dir("quiet");
  const BeatGrid none{};
  struct Case {
    const char* name;
    std::size_t samples;  // at 44.1 kHz
  };
  // At the 22050 Hz that frame_time assumes, 2000 samples become 1000, less than one window of
  // 2048, while 12000 become 6000, enough for 8 frames.
  for (auto c : {Case{"silence.wav", 44100 * 8}, Case{"tiny.wav", 2000}, Case{"few-frames.wav", 12000}}) {
    SCOPED_TRACE(c.name);
    write_wav(dir / c.name, std::vector<float>(c.samples, 0.0f));
    auto grid = beat_track(dir / c.name);
    // Silence is a success with an empty grid, unlike a file with no samples, which the command
    // reports as an error.
    ASSERT_TRUE(grid) << grid.error();
    EXPECT_EQ(*grid, none);
    EXPECT_EQ(beat_grid_text(*grid), R"({"bpm":0.0,"beat_times":[],"downbeat_times":[]})");
  }
  // A flat envelope has nothing to track.
  EXPECT_TRUE(beats_from_onsets(std::vector<float>(400, 2.5f)).beat_times.empty());
}

// A frame's time is the middle of its window.
double frame_time(int f) { return std::round((f * 512.0 + 1024.0) / 22050.0 * 1000.0) / 1000.0; }

TEST(Beats, ImpulseEnvelopeStages) {
  std::vector<float> onsets(300, 0.0f);
  std::vector<double> want;
  // Impulses 21 frames apart are 21 * 512 / 22050 = 0.488 s apart, which is 123.0 beats per
  // minute. They fall on frames 5, 26 and so on up to 299.
  for (int f = 5; f < 300; f += 21) {
    onsets[f] = 1.0f;
    want.push_back(frame_time(f));
  }
  auto grid = beats_from_onsets(onsets);
  EXPECT_EQ(grid.bpm, 123.0);
  EXPECT_EQ(grid.beat_times, want);
  auto t = frame_time;
  // Every fourth beat from the first is a downbeat: 4 * 21 = 84 frames on from 5 is 89.
  EXPECT_EQ(grid.downbeat_times, (std::vector<double>{t(5), t(89), t(173), t(257)}));

  // One to three beats: each is a downbeat.
  std::vector<float> two(40, 0.0f);
  two[10] = 1.0f, two[32] = 1.0f;
  auto few = beats_from_onsets(two);
  EXPECT_FALSE(few.beat_times.empty());
  EXPECT_LE(few.beat_times.size(), 3u);
  EXPECT_EQ(few.downbeat_times, few.beat_times);
}

TEST(Beats, StreamedEnvelopeMatchesOnePiece) {
  std::vector<float> s = click_track(120, 3.0);
  OnsetEnvelope whole;
  whole.push(s.data(), s.size());
  OnsetEnvelope pieces;
  std::string_view bytes(reinterpret_cast<const char*>(s.data()), s.size() * 4);
  // 4093 is not a multiple of 4, so pieces end in the middle of a float and push_bytes has to
  // carry the leftover bytes into the next call.
  for (std::size_t i = 0; i < bytes.size(); i += 4093) pieces.push_bytes(bytes.substr(i, 4093));
  EXPECT_EQ(pieces.sample_count(), s.size());
  EXPECT_EQ(pieces.onsets(), whole.onsets());
  // Windows of 2048 samples step by 512, and a partial one at the end does not count: 132300
  // samples give 255 frames.
  EXPECT_EQ(whole.onsets().size(), (s.size() - 2048) / 512 + 1);
}

TEST(Beats, CacheFileForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Key order, unknown keys and an integer bpm are accepted, as is a plain array in field order. A
  // missing key, a repeated key, a wrong type or cut-off text is refused.
  const Case cases[] = {
      {R"({"bpm":123.0,"beat_times":[0.116,0.604],"downbeat_times":[0.116]})", true},
      {R"({"downbeat_times":[0.116],"extra":{"a":[1]},"beat_times":[0.116,0.604],"bpm":123} )", true},
      {R"([123.0,[0.116,0.604],[0.116]])", true},
      {R"({"bpm":123.0,"beat_times":[0.116,0.604]})", false},
      {R"({"bpm":123.0,"bpm":1.0,"beat_times":[0.116,0.604],"downbeat_times":[0.116]})", false},
      {R"({"bpm":"fast","beat_times":[],"downbeat_times":[]})", false},
      {R"({"bpm":123.0,"beat_times":[0.116,0.604],"downbeat_times":[0.116])", false},
  };
  const BeatGrid want{123.0, {0.116, 0.604}, {0.116}};
  for (const auto& c : cases) {
    auto g = parse_beat_grid(c.text);
    EXPECT_EQ(g.has_value(), c.ok) << c.text;
    if (g && c.ok) {
      EXPECT_EQ(*g, want) << c.text;
    }
  }
  EXPECT_EQ(beat_grid_text(want), R"({"bpm":123.0,"beat_times":[0.116,0.604],"downbeat_times":[0.116]})");
}

// Through the command: errors, and a cache per file version that answers without ffmpeg.
TEST(Beats, CommandCachesPerFileVersion) {
  test::clear_app_dirs();
  HeadlessShell shell;
  App app(shell, 2);
  auto dir = test::make_temp_dir("cmd");
  auto detect = [&](const fs::path& p) { return call_command(app, "detect_beats", json{{"path", p.string()}}); };

  EXPECT_EQ(detect(dir / "missing.wav").error(), "音频文件不存在");
  EXPECT_EQ(detect(dir).error(), "音频文件不存在");
  test::write_text(dir / "notes.txt", "not audio at all");
  EXPECT_EQ(detect(dir / "notes.txt").error(), "解码音频失败（格式不支持？）");
  // A valid header with no samples decodes, so this reaches a different error from the text file
  // above.
  write_wav(dir / "empty.wav", {});
  EXPECT_EQ(detect(dir / "empty.wav").error(), "音频为空");
  EXPECT_TRUE(call_command(app, "detect_beats", json::object()).error().starts_with("invalid args `path`"));

  auto song = dir / "song.wav";
  write_wav(song, click_track(120, 8.0));
  auto first = detect(song);
  ASSERT_TRUE(first) << first.error();
  EXPECT_NEAR((*first)["bpm"].get<double>(), 120.0, 0.5);
  fs::path beats_dir = *cache_dir() / "beats";
  // Throws if the folder does not exist, so call it after a successful detection.
  auto cache_files = [&] {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(beats_dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  // One entry: the failed calls above stored nothing.
  ASSERT_EQ(cache_files().size(), 1u);
  const fs::path first_cache = cache_files()[0];
  auto cached = parse_beat_grid(test::read_text(first_cache));
  ASSERT_TRUE(cached);
  EXPECT_EQ(json::parse(beat_grid_text(*cached)), *first);

  // With no ffmpeg to start, only the cache can answer.
  const std::string path_env = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto empty_bin = test::make_temp_dir("nobin");
  setenv("PATH", empty_bin.c_str(), 1);
  // The results are kept and asserted after the PATH is restored, because a failing ASSERT here
  // would return and leave later tests without ffmpeg.
  auto again = detect(song);
  // The array form is read too; a file lacking a key is not.
  test::write_text(first_cache, "[1.5,[0.5],[0.5]]");
  // The tempo of 1.5 could not come from the clicks, so seeing it in the reply proves the file was
  // read.
  auto array_form = detect(song);
  // A touched file is a new version: it needs a new analysis.
  fs::last_write_time(song, fs::last_write_time(song) + std::chrono::seconds(5));
  auto touched = detect(song);
  setenv("PATH", path_env.c_str(), 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ((*array_form)["bpm"], 1.5);
  ASSERT_FALSE(touched);
  EXPECT_TRUE(touched.error().starts_with("ffmpeg 启动失败（确认已安装 ffmpeg）：")) << touched.error();

  auto fresh = detect(song);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, *first);
  ASSERT_EQ(cache_files().size(), 2u);  // the old version's entry stays
  // Spoils the first entry by leaving out downbeat_times. Taking the 5 seconds off again leads
  // back to that entry, which has to be analysed anew and overwritten.
  test::write_text(first_cache, R"({"bpm":1.5,"beat_times":[0.5]})");
  fs::last_write_time(song, fs::last_write_time(song) - std::chrono::seconds(5));
  auto rewritten = detect(song);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, *first);
  EXPECT_TRUE(parse_beat_grid(test::read_text(first_cache)));
}

}  // namespace
}  // namespace tovimar
