// The speech pass end to end: real ffprobe, ffmpeg and whisper-cli (on the tiny
// random-weight model) over clips made at test time, rows in a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analysis/speech/speech_pass.hpp"
#include "app/pass_services.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "analysis/speech/speech_fixture.hpp"
#include "store/store.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

struct StoredSpeech {
  std::string path, name, text;
  double mtime, start, end;
};

std::vector<StoredSpeech> speech_rows(App& app) {
  std::vector<StoredSpeech> out;
  auto conn = app.state().store.connect_blocking();
  EXPECT_TRUE(conn) << conn.error();
  auto table = open_speech_table(*conn);
  EXPECT_TRUE(table) << table.error();
  if (!table || !*table) return out;
  auto batches = (*table)->read_all({});
  EXPECT_TRUE(batches) << batches.error();
  for (const auto& b : *batches) {
    for (std::size_t r = 0; r < b.num_rows(); ++r)
      out.push_back({string_column(b, "path")->values[r], string_column(b, "name")->values[r],
                     string_column(b, "text")->values[r], f64_column(b, "mtime")->values[r],
                     f64_column(b, "start")->values[r], f64_column(b, "end")->values[r]});
  }
  return out;
}

std::vector<StoredSpeech> rows_of(const std::vector<StoredSpeech>& rows, const std::string& path) {
  std::vector<StoredSpeech> out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), [&](const auto& r) { return r.path == path; });
  return out;
}

std::vector<nlohmann::json> speech_events(HeadlessShell& shell) {
  return shell.payloads_named("speech-progress");
}

nlohmann::json progress(std::size_t done, std::size_t total, const std::string& file) {
  return {{"done", done}, {"total", total}, {"file", file}};
}

class SpeechPass : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    test::install_whisper_model();
    test::put_whisper_on_path(true);
    const fs::path media = test::make_temp_dir("media");
    talk = test::make_spoken_clip(media / "talk.mp4", "Hello there. This clip has spoken words in it.").string();
    silent = test::make_colour_clip(media / "silent.mp4", {{"red", 1}}).string();
    photo = test::make_still(media / "photo.jpg", 32, 24).string();
  }

  Status run_pass() {
    PassServices services = pass_services(app);
    return test::run_on(app, speech_pass_run(services));
  }

  HeadlessShell shell;
  App app{shell};
  std::string talk, silent, photo;
};

TEST_F(SpeechPass, TranscribesEachVideoOnceAndMarksFilesWithoutSpeech) {
  test::seed_library(app, {{talk, "clip", 0, 100}, {talk, "clip", 1, 100}, {silent, "clip", 0, 200},
                           {photo, "image", 0, 300}});
  ASSERT_TRUE(run_pass());

  auto rows = speech_rows(app);
  auto talked = rows_of(rows, talk);
  ASSERT_FALSE(talked.empty());
  for (const auto& r : talked) {
    EXPECT_EQ(r.name, "talk");
    EXPECT_EQ(r.mtime, 100);
    EXPECT_FALSE(r.text.empty());
    EXPECT_GT(r.end, r.start);
  }
  auto marker = rows_of(rows, silent);
  ASSERT_EQ(marker.size(), 1u) << "a video without sound keeps one marker row";
  EXPECT_EQ(marker[0].text, "");
  EXPECT_EQ(marker[0].start, 0);
  EXPECT_EQ(marker[0].end, 0);
  EXPECT_TRUE(rows_of(rows, photo).empty()) << "photos are not transcribed";

  // Files in path order; the closing event has done == total and no file name.
  EXPECT_EQ(speech_events(shell),
            (std::vector<nlohmann::json>{progress(0, 2, "silent"), progress(1, 2, "talk"), progress(2, 2, "")}));
  EXPECT_TRUE(test::asr_work_files().empty());

  // Nothing changed: nothing to do, no event, no new rows.
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(speech_events(shell).size(), 3u);
  EXPECT_EQ(speech_rows(app).size(), rows.size());

  // Re-indexed with a new modification time: the old rows go, the file is transcribed again.
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn);
  auto library = conn->store->open_table("library");
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->update(where_eq("path", talk), {{"mtime", 101.0}}));
  ASSERT_TRUE(run_pass());
  auto again = rows_of(speech_rows(app), talk);
  ASSERT_EQ(again.size(), talked.size());
  for (const auto& r : again) EXPECT_EQ(r.mtime, 101);
  auto events = speech_events(shell);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3], progress(0, 1, "talk"));
  EXPECT_EQ(events[4], progress(1, 1, ""));
}

TEST_F(SpeechPass, DropsTranscriptsOfFilesThatLeftTheLibrary) {
  test::seed_library(app, {{silent, "clip", 0, 1}});
  ASSERT_TRUE(run_pass());
  ASSERT_EQ(speech_rows(app).size(), 1u);

  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn);
  auto library = conn->store->open_table("library");
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->delete_rows(where_eq("path", silent)));
  ASSERT_TRUE(run_pass());
  EXPECT_TRUE(speech_rows(app).empty());
}

TEST_F(SpeechPass, MissingRecogniserRecordsNothingAndTheNextRunRetries) {
  test::seed_library(app, {{talk, "clip", 0, 5}});
  test::put_whisper_on_path(false);
  auto failed = run_pass();
  ASSERT_FALSE(failed) << "the run stops before any file";
  EXPECT_TRUE(failed.error().starts_with("whisper-cli failed to start: ")) << failed.error();
  EXPECT_TRUE(speech_events(shell).empty()) << "no file was started";
  EXPECT_TRUE(rows_of(speech_rows(app), talk).empty()) << "a tool that could not run records nothing";
  EXPECT_TRUE(test::asr_work_files().empty());

  test::put_whisper_on_path(true);
  ASSERT_TRUE(run_pass());
  EXPECT_FALSE(rows_of(speech_rows(app), talk).empty());
}

TEST_F(SpeechPass, NoLibraryOrNoVideosIsAQuietRun) {
  ASSERT_TRUE(run_pass());
  test::seed_library(app, {{photo, "image", 0, 1}});
  ASSERT_TRUE(run_pass());
  EXPECT_TRUE(speech_events(shell).empty());
  EXPECT_TRUE(speech_rows(app).empty());
}

TEST_F(SpeechPass, TranscribesAFileDirectly) {
  TranscribeSetup setup = transcribe_setup(test::tiny_whisper_model());
  auto segments = transcribe_file(setup, talk, 2);
  ASSERT_TRUE(segments) << segments.error().text;
  ASSERT_FALSE(segments->empty());
  EXPECT_EQ((*segments)[0].start, 0);
  EXPECT_TRUE(test::asr_work_files().empty());

  // A video without sound makes ffmpeg fail; its WAV file is gone afterwards.
  auto no_audio = transcribe_file(setup, silent, std::nullopt);
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error().text, "Audio extraction failed.");
  EXPECT_FALSE(no_audio.error().tool_unavailable);
  EXPECT_TRUE(test::asr_work_files().empty());

  auto gone = transcribe_file(setup, "/nonexistent/clip.mp4", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "Audio file not found.");

  // Without the model nothing is run or created.
  fs::remove_all(*cache_dir() / "asr");
  auto no_model = transcribe_file(transcribe_setup(std::nullopt), talk, std::nullopt);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().text, "Transcription model isn't downloaded. Download it in Settings first.");
  EXPECT_TRUE(no_model.error().tool_unavailable);
  EXPECT_FALSE(fs::exists(*cache_dir() / "asr"));

  // whisper-cli failing: its whole error output, as it wrote it.
  TranscribeSetup failing = setup;
  failing.whisper = ProcessCommand{"/bin/sh", {"-c", "printf 'one\\ntwo\\nthree\\nfour\\nfive\\nsix\\n \\377\\n' >&2; exit 3", "whisper-cli"}};
  auto refused = transcribe_file(failing, talk, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Transcription failed: one\ntwo\nthree\nfour\nfive\nsix\n \uFFFD\n");
  EXPECT_FALSE(refused.error().tool_unavailable);
  EXPECT_TRUE(test::asr_work_files().empty());

  // whisper-cli missing: an error that says the tool could not run.
  test::put_whisper_on_path(false);
  auto missing = transcribe_file(transcribe_setup(test::tiny_whisper_model()), talk, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("whisper-cli failed to start: ")) << missing.error().text;
  EXPECT_TRUE(missing.error().tool_unavailable);
  EXPECT_TRUE(test::asr_work_files().empty());
}

}  // namespace
}  // namespace tovimar
