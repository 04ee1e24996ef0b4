/*
 * Reads export requests from JSON text and checks the exact refusal messages and the default
 * values. A record may be written as an object with named keys or as an array in field order, and
 * both forms must give the same result. Refusals go through read_error, which turns a parsing or
 * reading failure into plain text, while the remaining checks look at the fields of the records
 * directly.
 */
#include <gtest/gtest.h>

#include "editing/export_request.hpp"
#include "editing/nle.hpp"

namespace tovimar {
namespace {

// Reads `text` as a request; the error text, or "" when it reads.
template <class T>
std::string read_error(const std::string& text) {
  // Duplicate keys have to be refused while the text is parsed, since an ordinary JSON object
  // holds each key once and the repetition would be lost before the record is read.
  auto v = parse_json_text(text, /*reject_duplicates=*/true);
  if (!v) return v.error();
  auto r = read_json<T>(*v);
  return r ? "" : r.error();
}

TEST(ExportRecords, RefusalTexts) {
  struct Case {
    const char* why;
    std::string text;
    std::string error;
  };
  // An array may stop once the required fields are there, and the rest take defaults: two elements
  // for a request, three for a clip. The lengths in the messages count all fields, so a
  // one-element request is told 11, and a twelfth element is refused rather than skipped, unlike
  // an unknown key. Nested records follow the same rules, and a wrong type is named together with
  // the type expected.
  const Case cases[] = {
      {"empty clips read", R"({"clips":[],"out":"/o.mp4"})", ""},
      {"unknown keys skipped", R"({"clips":[],"out":"/o.mp4","title":"x","zzz":{"a":[1]}})", ""},
      {"positional shortest", R"([[], "/o.mp4"])", ""},
      {"missing out", R"({"clips":[]})", "missing field `out`"},
      {"duplicate key", R"({"clips":[],"out":"/a","out":"/b"})", "duplicate field `out`"},
      {"too short", R"([[]])", "invalid length 1, expected struct ExportRequest with 11 elements"},
      {"too long", R"([[],"/o",null,1080,null,[],null,false,true,[],false,1])",
       "invalid length 12, expected fewer elements in array"},
      {"clip of two", R"({"clips":[["/a.mp4",1]],"out":"/o"})",
       "invalid length 2, expected struct ExportClip with 4 elements"},
      {"clip of three", R"({"clips":[["/a.mp4",1,3]],"out":"/o"})", ""},
      {"string for a number", R"({"clips":[{"path":"/a","start":"1","end":3}],"out":"/o"})",
       "invalid type: string \"1\", expected f64"},
      {"null required", R"({"clips":[{"path":null,"start":1,"end":3}],"out":"/o"})",
       "invalid type: null, expected a string"},
      {"negative resolution", R"({"clips":[],"out":"/o","resolution":-5})", "invalid value: integer `-5`, expected u32"},
      {"not a record", R"("clips")", "invalid type: string \"clips\", expected struct ExportRequest"},
      {"style without position", R"({"clips":[],"out":"/o","subtitleStyle":{"size":3,"color":"#fff"}})",
       "missing field `position`"},
      {"reframe null", R"({"clips":[{"path":"/a","start":1,"end":3,"reframe":null}],"out":"/o"})", ""},
      {"reframe short", R"({"clips":[{"path":"/a","start":1,"end":3,"reframe":[[]]}],"out":"/o"})",
       "invalid length 1, expected struct ClipReframe with 3 elements"},
      {"key short", R"({"clips":[{"path":"/a","start":1,"end":3,"reframe":[[[0,1]],0.5,1]}],"out":"/o"})",
       "invalid length 2, expected struct ReframeKey with 3 elements"},
      {"narration short", R"({"clips":[],"out":"/o","narration":[["/n.wav",1]]})",
       "invalid length 2, expected struct NarrationClip with 4 elements"},
      {"subtitle short", R"({"clips":[],"out":"/o","subtitles":[[1,2]]})",
       "invalid length 2, expected struct Subtitle with 4 elements"},
      {"audio empty", R"({"clips":[],"out":"/o","audio":[]})",
       "invalid length 0, expected struct AudioTrack with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ExportRequest>(c.text), c.error) << c.why;

  // The same length rules with seven fields: one element is too short, eight are too many.
  EXPECT_EQ(read_error<NleRequest>(R"([[]])"), "invalid length 1, expected struct NleRequest with 7 elements");
  EXPECT_EQ(read_error<NleRequest>(R"([[],"/o","edl","16:9",1080,25,"t",1])"),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(read_error<NleRequest>("3"), "invalid type: integer `3`, expected struct NleRequest");
}

TEST(ExportRecords, DefaultsInBothForms) {
  auto obj = read_json<ExportRequest>(json::parse(R"({"clips":[{"path":"/v.mp4","start":1,"end":3}],"out":"/o.mp4"})"));
  auto arr = read_json<ExportRequest>(json::parse(R"([[["/v.mp4",1,3]],"/o.mp4"])"));
  // Both forms run through the same checks, so a default that differs between object and array
  // shows up here.
  for (const auto* r : {&obj, &arr}) {
    ASSERT_TRUE(*r) << r->error();
    const ExportRequest& q = **r;
    // Stops the test on a wrong count, because the next lines index the first clip.
    ASSERT_EQ(q.clips.size(), 1u);
    EXPECT_EQ(q.clips[0].path, "/v.mp4");
    EXPECT_FALSE(q.clips[0].reframe);
    EXPECT_EQ(q.aspect, "16:9");
    EXPECT_EQ(q.resolution, 1080u);
    EXPECT_FALSE(q.audio);
    EXPECT_TRUE(q.subtitles.empty());
    EXPECT_TRUE(q.narration.empty());
    EXPECT_FALSE(q.burn_subtitles);
    // The clips' own sound is kept unless the request says otherwise; the other switches start
    // off.
    EXPECT_TRUE(q.keep_source_audio);
    EXPECT_FALSE(q.duck);
  }
  // A one-element track and the object with `dur` null are the same track.
  for (const char* text : {R"(["/bg.wav"])", R"({"path":"/bg.wav","dur":null})"}) {
    // Only the path is required. Without a duration the field stays empty rather than becoming 0,
    // so the two can be told apart.
    auto a = read_json<AudioTrack>(json::parse(text));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->gain, 1.0);
    EXPECT_EQ(a->in_point, 0);
    EXPECT_EQ(a->offset, 0);
    EXPECT_FALSE(a->dur);
  }
  // Sets every field that the defaults test leaves out, under the camelCase keys of the JSON:
  // cropW fills crop_w, inPoint fills in_point. The explicit null for subtitleStyle is accepted.
  auto full = read_json<ExportRequest>(json::parse(R"({"clips":[{"path":"/v","start":0,"end":2,
      "reframe":{"keyframes":[{"t":0,"cx":0.25,"cy":0.5}],"cropW":0.5,"cropH":1}}],"out":"/o","aspect":"9:16",
      "resolution":720,"audio":{"path":"/bg","gain":0.5,"inPoint":2,"offset":1,"dur":9},
      "subtitles":[{"start":0,"end":1,"text":"hi","style":{"size":40,"color":"#ff0000","position":"top"}}],
      "subtitleStyle":null,"burnSubtitles":true,"keepSourceAudio":false,
      "narration":[{"path":"/n","start":1,"dur":2,"gain":0.8}],"duck":true})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->clips[0].reframe->crop_w, 0.5);
  EXPECT_EQ(full->clips[0].reframe->keyframes[0].cx, 0.25);
  EXPECT_EQ(full->audio->in_point, 2);
  EXPECT_EQ(*full->audio->dur, 9);
  EXPECT_EQ(full->subtitles[0].style->position, "top");
  // 0.8 has no exact binary form, but the JSON text and this literal round to the same double, so
  // plain equality holds.
  EXPECT_EQ(full->narration[0].gain, 0.8);
  EXPECT_TRUE(full->burn_subtitles && full->duck && !full->keep_source_audio);
}

}  // namespace
}  // namespace tovimar
