// Reading whisper-cli's transcript, its argument list, and the segment filter.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/pass_run.hpp"
#include "analysis/speech/speech_pass.hpp"
#include "analysis/speech/transcribe.hpp"

namespace tovimar {
namespace {

TEST(Transcript, ReadsSegmentsLeniently) {
  struct Case {
    const char* why;
    std::string json;
    std::vector<TranscriptSegment> expected;
  };
  const std::vector<Case> cases = {
      {"times in ms, text trimmed", R"({"transcription":[{"offsets":{"from":1500,"to":4200},"text":" Hello there."}]})",
       {{1.5, 4.2, "Hello there."}}},
      {"end equal to start, blank text and missing offsets are dropped",
       R"({"transcription":[{"offsets":{"from":10,"to":10},"text":"a"},{"offsets":{"from":0,"to":9},"text":"  "},{"text":"b"},{"offsets":{"from":0.5,"to":"x"},"text":"c"}]})",
       {}},
      {"fractional offsets, other keys ignored",
       R"({"x":1,"transcription":[{"offsets":{"from":0.5,"to":1000.5},"text":"ok","tokens":[]}]})",
       {{0.0005, 1.0005, "ok"}}},
      {"empty transcript", R"({"transcription":[]})", {}},
      {"no transcription array", R"({"result":{}})", {}},
      {"raw control character inside a string", "{\"transcription\":[{\"offsets\":{\"from\":0,\"to\":1000},\"text\":\"a\tb\x01\"}]}",
       {{0, 1, "a\tb\x01"}}},
      {"invalid UTF-8 replaced", "{\"transcription\":[{\"offsets\":{\"from\":0,\"to\":1000},\"text\":\"caf\xC3\"}]}",
       {{0, 1, "caf\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = parse_transcript(c.json);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  EXPECT_FALSE(parse_transcript("{\"transcription\":[")) << "a cut-off transcript is an error";
}

TEST(Transcript, RecogniserArguments) {
  const std::vector<std::string> base = {"-m", "/m/ggml-base.bin", "-f", "/w/asr_1_0.wav", "-l", "auto",
                                         "-oj", "-nt", "-of", "/w/asr_1_0"};
  EXPECT_EQ(whisper_arguments("/m/ggml-base.bin", "/w/asr_1_0.wav", "/w/asr_1_0", std::nullopt), base);
  auto with_threads = base;
  with_threads.insert(with_threads.end(), {"-t", "4"});
  EXPECT_EQ(whisper_arguments("/m/ggml-base.bin", "/w/asr_1_0.wav", "/w/asr_1_0", 4u), with_threads);
}

TEST(SpeechSegments, KeepsSpokenTextOnly) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Hello there.", true},
      {"  (applause)  ", false},
      {"[BLANK_AUDIO]", false},
      {"(laughs) and then we left", true},
      {"...!?", false},
      {"", false},
      {"东京", true},
      {"42", true},
      {"[music] la la", true},
  };
  for (const auto& [text, keep] : cases) EXPECT_EQ(keep_segment({0, 1, text}), keep) << text;
}

TEST(PassRun, ModificationTimeRule) {
  EXPECT_FALSE(mtime_differs(10.0, 10.5));
  EXPECT_TRUE(mtime_differs(10.0, 10.51));
  EXPECT_TRUE(mtime_differs(10.6, 10.0));
  EXPECT_FALSE(mtime_differs(NAN, 3.0));
}

TEST(PassRun, HelperThreads) {
  EXPECT_EQ(helper_thread_count(0), 2u);
  EXPECT_EQ(helper_thread_count(2), 2u);
  EXPECT_EQ(helper_thread_count(8), 4u);
  EXPECT_EQ(helper_thread_count(64), 8u);
}

}  // namespace
}  // namespace tovimar
