/*
 * Drives the voice commands through an App on a headless shell, and checks the WAV reader and
 * writer on bytes built in memory. The fixture clears the app's folders first, and a test then
 * adds models, a clone sample and speech as it goes. Order matters within a test, since early
 * calls expect the answer for things not yet in place. Speech is judged by its file name, its
 * header and the tokens read back from the waveform.
 */
#include "voice/narration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/dispatcher.hpp"
#include "inference/catalog.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "tts_fixture.hpp"
#include "voice/voices.hpp"
#include "voice/wav.hpp"
#include "support/plain_result.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

struct NarrationFixture : ::testing::Test {
  // Members are built in this order and destroyed in reverse, so the shell outlives the app that
  // is given it.
  HeadlessShell shell;
  App app{shell, 3};
  fs::path dir = test::make_temp_dir("narration");

  NarrationFixture() { test::clear_app_dirs(); }

  fs::path model_folder(std::string_view id) { return *data_dir() / "models" / std::string(id); }
  // Lists the models' files with their real sizes, so they count as installed.
  void register_catalog() {
    // A snapshot of the folders as they are now, so it has to be taken again after a model is
    // written. A model without a folder gets one file that is not on disk, which makes it count as
    // not installed.
    std::vector<ModelEntry> catalog;
    for (std::string_view id : {"chatterbox-turbo", "chatterbox-multilingual"}) {
      ModelEntry entry{std::string(id), {}};
      std::error_code ec;
      if (fs::is_directory(model_folder(id), ec))
        for (auto& f : fs::directory_iterator(model_folder(id)))
          entry.files.push_back({f.path().filename().string(), std::string(64, '0'), fs::file_size(f.path())});
      else
        entry.files.push_back({"missing.onnx", std::string(64, '0'), 1});
      catalog.push_back(std::move(entry));
    }
    app.state().catalog.replace(catalog);
  }
  Result<json> generate(json req) { return call_command(app, "tts_generate", json{{"req", std::move(req)}}); }
  Result<json> set_clone(const fs::path& p) {
    return call_command(app, "tts_set_clone", json{{"req", {{"refAudioPath", p.string()}}}});
  }
  fs::path tone(const std::string& name, double seconds, int frequency = 440) {
    test::run_ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency={}:duration={}:sample_rate=24000", frequency, seconds),
                      (dir / name).string()});
    return dir / name;
  }
};

TEST_F(NarrationFixture, VoicesAndCloneImport) {
  register_catalog();
  auto voices = call_command(app, "tts_voices", json::object());
  ASSERT_TRUE(voices) << voices.error();
  EXPECT_EQ(voices->dump(),
            json::parse(R"({"presets":[{"id":"aria","name":"Aria","gender":"f"},{"id":"liam","name":"Liam","gender":"m"},
              {"id":"sage","name":"Sage","gender":"f"},{"id":"nova","name":"Nova","gender":"m"}],
              "clone_ready":false,"installed":false,"multilingual":false})").dump());
  for (auto p : voice_presets) EXPECT_TRUE(preset_voice_path(resources_dir(), p.id)) << p.id;
  EXPECT_FALSE(preset_voice_path(resources_dir(), "bob"));

  // Refusals leave no work file and no sample.
  EXPECT_EQ(set_clone(dir / "none.wav").error(), fmt::format("Voice sample not found: {}", (dir / "none.wav").string()));
  test::write_text(dir / "notes.txt", "words, not sound");
  EXPECT_EQ(set_clone(dir / "notes.txt").error(), "Could not read the voice sample. Please choose a valid audio file.");
  EXPECT_EQ(set_clone(tone("half.wav", 0.5)).error(), "The voice sample is too short. Use at least 5 seconds of speech.");
  EXPECT_TRUE(call_command(app, "tts_set_clone", json{{"req", json::object()}}).error().starts_with("invalid args `req`"));
  EXPECT_TRUE(fs::is_empty(*data_dir() / "tts"));

  // A video with sound is accepted; a long sample is kept to its first ten seconds.
  auto video = test::make_colour_clip(dir / "talk.mp4", {{"red", 12.0}}, true);
  ASSERT_TRUE(set_clone(video)) << "video sample";
  auto sample = read_wav(*data_dir() / "tts" / "clone.wav");
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->format.sample_rate, 24000);
  EXPECT_EQ(sample->format.channels, 1);
  EXPECT_EQ(sample->format.bits, 16);
  // Ten seconds at 24000 Hz are 240000 samples; the lower bound accepts a sample up to 1000
  // samples, about 42 ms, short of that.
  EXPECT_LE(sample->samples.size(), 240000u);
  EXPECT_GE(sample->samples.size(), 239000u);
  ASSERT_TRUE(set_clone(tone("second.wav", 1.0)));
  EXPECT_EQ(read_wav_samples(*data_dir() / "tts" / "clone.wav")->size(), 24000u);
  EXPECT_FALSE(set_clone(tone("short.wav", 0.5)));  // the earlier sample stays
  // The refused tone would have come to 12000 samples, so an unchanged 24000 shows the old file
  // was not overwritten.
  EXPECT_EQ(read_wav_samples(*data_dir() / "tts" / "clone.wav")->size(), 24000u);
  EXPECT_EQ(std::distance(fs::directory_iterator(*data_dir() / "tts"), fs::directory_iterator()), 1);

  test::make_tts_models(model_folder("chatterbox-multilingual"), {.multilingual = true});
  register_catalog();
  voices = call_command(app, "tts_voices", json::object());
  EXPECT_EQ((*voices)["clone_ready"], true);
  EXPECT_EQ((*voices)["installed"], true);
  EXPECT_EQ((*voices)["multilingual"], true);
}

// The WAV header of a mono 24 kHz 16-bit file, field by field.
void expect_speech_header(const fs::path& p, std::uint32_t samples) {
  std::ifstream in(p, std::ios::binary);
  // Zero-filled to the full length, so a file shorter than 44 bytes fails the comparisons below
  // instead of being indexed past its end.
  std::string h(44, '\0');
  in.read(h.data(), 44);
  // Each byte goes through uint8_t because char may be signed: 24000 is stored as c0 5d 00 00, and
  // a signed c0 would widen to ffffffc0 and spoil the result.
  auto u32 = [&](int at) { return std::uint32_t(std::uint8_t(h[at])) | std::uint32_t(std::uint8_t(h[at + 1])) << 8 |
                                  std::uint32_t(std::uint8_t(h[at + 2])) << 16 | std::uint32_t(std::uint8_t(h[at + 3])) << 24; };
  auto u16 = [&](int at) { return std::uint32_t(std::uint8_t(h[at])) | std::uint32_t(std::uint8_t(h[at + 1])) << 8; };
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  // The RIFF size counts everything after the first 8 bytes: 240 samples give 36 + 480 = 516 in a
  // file of 524 bytes.
  EXPECT_EQ(u32(4), 36 + samples * 2);
  EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 24000u);
  EXPECT_EQ(u32(28), 48000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(h.substr(36, 4), "data");
  EXPECT_EQ(u32(40), samples * 2);
  EXPECT_EQ(fs::file_size(p), 44u + samples * 2);
}

TEST_F(NarrationFixture, GeneratesAndReusesPerVoiceSample) {
  EXPECT_EQ(generate({{"text", "hi"}, {"voiceId", "aria"}}).error(),
            "Voice model not downloaded. Open Settings and download a Chatterbox voice model first.");
  const std::int64_t stop_at = 30;
  test::make_tts_models(model_folder("chatterbox-turbo"), {.multilingual = false, .stop_at = stop_at});

  const std::string text = "a photo of a dog";
  auto first = generate({{"text", text}, {"voiceId", "aria"}});
  ASSERT_TRUE(first) << first.error();
  fs::path audio = (*first)["audio_path"].get<std::string>();
  EXPECT_EQ(audio.parent_path(), *cache_dir() / "tts-cache");
  EXPECT_EQ(audio.filename(), tts_output_name(text, "aria", "en", "en") + ".wav");
  auto samples = read_wav_samples(audio);
  ASSERT_TRUE(samples);
  // Prompt (3), the speech tokens, three silences: 240 samples each.
  EXPECT_EQ((*first)["dur"].get<double>(), samples->size() / 24000.0);
  // A token decodes to a whole block of 240 samples, so a remainder would mean audio cut inside a
  // token.
  EXPECT_EQ(samples->size() % test::samples_per_token, 0u);
  expect_speech_header(audio, static_cast<std::uint32_t>(samples->size()));
  auto tokens = test::tokens_of_waveform(*samples);
  // Token 4299 becomes the sample 0.4299, is stored as 14086 and reads back as about 0.42987,
  // which times 10000 rounds to 4299 again.
  EXPECT_EQ(std::vector<std::int64_t>(tokens.end() - 3, tokens.end()), std::vector<std::int64_t>(3, 4299));

  // No language, "en" and "EN" are one request; a turbo engine speaks "de" text unchanged, as another file.
  for (json language : {json("en"), json("EN"), json(nullptr)})
    EXPECT_EQ(plain(generate({{"text", text}, {"voiceId", "aria"}, {"language", language}})), plain(first));
  auto german = generate({{"text", text}, {"voiceId", "aria"}, {"language", "de"}});
  ASSERT_TRUE(german);
  EXPECT_NE((*german)["audio_path"], (*first)["audio_path"]);
  EXPECT_EQ((*german)["dur"], (*first)["dur"]);

  // A damaged, emptied or truncated file is made again.
  const std::string whole = test::read_text(audio);
  // The half file still begins with a header that promises the full length, so finding a file with
  // a good start is not enough to reuse it.
  for (const std::string& damaged : {std::string("RIFF"), std::string(), whole.substr(0, whole.size() / 2)}) {
    test::write_text(audio, damaged);
    EXPECT_EQ(plain(generate({{"text", text}, {"voiceId", "aria"}})), plain(first)) << damaged.size();
    expect_speech_header(audio, static_cast<std::uint32_t>(samples->size()));
  }

  EXPECT_EQ(generate({{"text", text}, {"voiceId", "clone"}}).error(),
            "No cloned voice configured (import a voice sample in the voice picker first).");
  // An unknown preset speaks with aria's voice, under its own name.
  auto bob = generate({{"text", text}, {"voiceId", "bob"}});
  ASSERT_TRUE(bob) << bob.error();
  // The fallback changes the voice but not the name, so bob and aria do not share a cached file.
  EXPECT_EQ(fs::path((*bob)["audio_path"].get<std::string>()).filename(), tts_output_name(text, "bob", "en", "en") + ".wav");
  EXPECT_EQ((*bob)["dur"], (*first)["dur"]);
  EXPECT_TRUE(generate({{"voiceId", "aria"}}).error().starts_with("invalid args `req`"));

  // The cloned voice: reused while the sample is the same, made anew for a new sample.
  ASSERT_TRUE(set_clone(tone("one.wav", 2.0, 300)));
  auto cloned = generate({{"text", text}, {"voiceId", "clone"}});
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_EQ(plain(generate({{"text", text}, {"voiceId", "clone"}})), plain(cloned));
  ASSERT_TRUE(set_clone(tone("two.wav", 3.0, 500)));
  auto recloned = generate({{"text", text}, {"voiceId", "clone"}});
  ASSERT_TRUE(recloned) << recloned.error();
  // Both samples are imported to the same clone.wav and both requests say "clone", so the name has
  // to depend on the sample itself, or the old speech would be returned for the new voice.
  EXPECT_NE((*recloned)["audio_path"], (*cloned)["audio_path"]);
  EXPECT_TRUE(fs::exists((*cloned)["audio_path"].get<std::string>()));

  // Nothing but finished files is left in the folder.
  for (auto& e : fs::directory_iterator(*cache_dir() / "tts-cache"))
    EXPECT_EQ(e.path().extension(), ".wav") << e.path();
  // A work file starting with ref_ could also end in .wav and slip past the check above.
  for (auto& e : fs::directory_iterator(*cache_dir() / "tts-cache"))
    EXPECT_FALSE(e.path().filename().string().starts_with("ref_")) << e.path();
}

TEST_F(NarrationFixture, MultilingualPreferredAndLanguagesChecked) {
  test::make_tts_models(model_folder("chatterbox-turbo"), {.multilingual = false});
  // A multilingual folder without its character table is passed over.
  test::make_tts_models(model_folder("chatterbox-multilingual"), {.multilingual = true});
  fs::remove(model_folder("chatterbox-multilingual") / "Cangjie5_TC.json");
  auto turbo = generate({{"text", "你好"}, {"voiceId", "nova"}, {"language", "zh-cn"}});
  ASSERT_TRUE(turbo) << turbo.error();
  EXPECT_EQ(fs::path((*turbo)["audio_path"].get<std::string>()).filename(),
            tts_output_name("你好", "nova", "zh-cn", "en") + ".wav");

  // Putting the table back makes the folder usable while the app is running, so the model set has
  // to be chosen anew for each request.
  test::write_text(model_folder("chatterbox-multilingual") / "Cangjie5_TC.json", R"(["你\tonf"])");
  // The turbo models are still installed and their speech for this very request is still cached,
  // yet neither is used once the multilingual set is picked.
  EXPECT_EQ(generate({{"text", "你好"}, {"voiceId", "nova"}, {"language", "zh-cn"}}).error(),
            "Unsupported language 'zh-cn' for the multilingual voice model.");
  auto ml = generate({{"text", "hello"}, {"voiceId", "nova"}});
  ASSERT_TRUE(ml) << ml.error();
  EXPECT_EQ(fs::path((*ml)["audio_path"].get<std::string>()).filename(),
            tts_output_name("hello", "nova", "en", "ml") + ".wav");
}

TEST(Wav, ReadsByBitDepth) {
  // Builds a one-channel file with a LIST chunk between format and data, so the reader must walk
  // the chunks instead of expecting the samples at byte 44.
  auto riff = [](int bits, std::string_view data, int tag = 1) {
    std::string b = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](std::uint16_t v) { b.push_back(char(v & 0xff)); b.push_back(char(v >> 8)); };
    u32(static_cast<std::uint32_t>(36 + data.size()));
    b += "WAVEfmt ";
    u32(16), u16(static_cast<std::uint16_t>(tag)), u16(1), u32(24000), u32(24000 * bits / 8),
        u16(static_cast<std::uint16_t>(bits / 8)), u16(static_cast<std::uint16_t>(bits));
    b += "LIST";
    // The size says 3 while 4 bytes follow: RIFF pads odd chunks to an even length without
    // counting the pad, and a reader that skips only 3 lands one byte before "data".
    u32(3);
    b += std::string("abc\0", 4);  // an odd chunk, padded
    b += "data";
    u32(static_cast<std::uint32_t>(data.size()));
    b += data;
    return b;
  };
  struct Case {
    int bits;
    std::string data;
    std::vector<float> want;
  };
  // 8-bit samples are unsigned around 128, so ff gives (255 - 128) / 128. Wider ones are signed
  // with the low byte first: 00 40 is 16384 / 32768 = 0.5, and 00 00 c0 is -0.5 of the 24-bit
  // range. Dividing by powers of two keeps these values exact, so they can be compared with ==.
  const Case cases[] = {
      {8, std::string("\x80\xff\x00", 3), {0.0f, 127.0f / 128, -1.0f}},
      {16, std::string("\x00\x40\x00\x80", 4), {0.5f, -1.0f}},
      {24, std::string("\x00\x00\x40\x00\x00\xc0", 6), {0.5f, -0.5f}},
      {32, std::string("\x00\x00\x00\x40\x00\x00\x00\x80", 8), {0.5f, -1.0f}},
  };
  for (const auto& c : cases) {
    auto audio = parse_wav(riff(c.bits, c.data));
    ASSERT_TRUE(audio) << c.bits << ": " << audio.error();
    EXPECT_EQ(audio->samples, c.want) << c.bits;
  }
  EXPECT_FALSE(parse_wav(riff(32, std::string(8, '\0'), 3)));  // floating point
  EXPECT_FALSE(parse_wav("RIFF"));
  // Thirty bytes are 12 of RIFF header, 8 of chunk header and 10 of the 16 format bytes, so the
  // cut falls inside the format chunk.
  EXPECT_FALSE(parse_wav(riff(16, "").substr(0, 30)));
  const std::string full = riff(16, std::string("\x00\x40\x00\x80", 4));
  EXPECT_FALSE(parse_wav(full.substr(0, full.size() - 2))) << "data shorter than its header says";
  std::string streamed = full;  // a streaming writer's unknown size: what is there
  // Four data bytes end the file, so the size field starts eight bytes from the end. The value
  // ffffffff is accepted, while an ordinary size larger than the data is refused above.
  streamed.replace(streamed.size() - 8, 4, std::string(4, '\xff'));
  ASSERT_TRUE(parse_wav(streamed));
  EXPECT_EQ(parse_wav(streamed)->samples, (std::vector<float>{0.5f, -1.0f}));

  // Writing clamps and truncates toward zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Writing scales by 32767 and reading divides by 32768, so 0.5 becomes 16383.5, is cut to 16383
  // and does not come back as exactly 0.5. The clamp to 1 and -1 gives 32767 and -32767, so -2.0
  // does not reach -32768. NaN has no integer value and is written as 0.
  auto bytes = tts_wav_bytes(std::vector<float>{2.0f, -2.0f, 0.5f, -0.5f, nan});
  auto back = parse_wav(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->samples, (std::vector<float>{32767 / 32768.0f, -32767 / 32768.0f, 16383 / 32768.0f,
                                               -16383 / 32768.0f, 0.0f}));
}

}  // namespace
}  // namespace tovimar
