// transcribe_audio with the real ffmpeg and whisper-cli on a tiny random-weight
// model, over speech made with espeak-ng.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "shell/headless/headless_shell.hpp"
#include "analysis/speech/speech_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

class TranscribeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    test::put_whisper_on_path(true);
    media = test::make_temp_dir("media");
  }
  Result<nlohmann::json> transcribe(const std::string& path) { return call_command(app, "transcribe_audio", {{"path", path}}); }

  HeadlessShell shell;
  App app{shell};
  fs::path media;
};

TEST_F(TranscribeCommand, AnswersTimedSegments) {
  test::install_whisper_model();
  const auto clip = test::make_spoken_clip(media / "talk.mp4", "Hello there. This clip has spoken words in it.");
  auto answer = transcribe(clip.string());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_array());
  for (const auto& segment : *answer) {
    ASSERT_TRUE(segment["start"].is_number() && segment["end"].is_number() && segment["text"].is_string()) << segment;
    EXPECT_GT(segment["end"].get<double>(), segment["start"].get<double>());
    EXPECT_FALSE(segment["text"].get<std::string>().empty());
  }
  EXPECT_TRUE(test::asr_work_files().empty());
}

TEST_F(TranscribeCommand, Refusals) {
  auto missing_model = transcribe((media / "talk.mp4").string());
  ASSERT_FALSE(missing_model);
  EXPECT_EQ(missing_model.error(), "Transcription model isn't downloaded. Download it in Settings first.");

  test::install_whisper_model();
  const auto silent = test::make_colour_clip(media / "silent.mp4", {{"red", 1}});
  fs::create_directories(media / "folder");
  struct Case {
    std::string path, error;
  } cases[] = {
      {(media / "nothing.wav").string(), "Audio file not found."},
      {"silent.mp4", "Audio file not found."},  // relative
      {(media / "folder").string(), "Audio file not found."},
      {silent.string(), "Audio extraction failed."},  // no sound track
  };
  for (const auto& c : cases) {
    auto answer = transcribe(c.path);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error(), c.error) << c.path;
  }
  EXPECT_TRUE(test::asr_work_files().empty());
}

}  // namespace
}  // namespace tovimar
