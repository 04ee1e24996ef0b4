/*
 * Turns JSON request bodies into records, and a draft back into JSON. Each reader fills a local
 * record through a table of field rules whose lambdas capture that record by reference, so the
 * rules may run only while the reader is on the stack. The readers nest: an export body may hold a
 * draft, a draft holds scenes, and a scene holds its candidate shots. A failure at any depth is
 * passed up unchanged, and the partly filled record is dropped.
 */
#include "api/draft.hpp"

namespace tovimar::api {

namespace {

// The rule keeps a reference to `field`, which must outlive the read_record call. An explicit null
// stores none.
auto optional_text_rule(std::string_view name, std::optional<std::string>& field) {
  return FieldRule{name, false, [&field](JsonCursor& c) { return assign(field, read_optional(c, read_string)); }};
}

}  // namespace

BodyResult<Shot> read_shot(JsonCursor& c) {
  Shot s;
  // The order of this table matters, because a shot given as an array is matched by position: the
  // first element is the id, the second the path. A field inserted in the middle would shift the
  // meaning of the elements after it.
  auto st = read_record(
      c, "Shot",
      {
          {"id", true, [&](JsonCursor& c) { return assign(s.id, read_string(c)); }},
          {"path", true, [&](JsonCursor& c) { return assign(s.path, read_string(c)); }},
          {"source", false, [&](JsonCursor& c) { return assign(s.source, read_string(c)); }},
          {"thumb", false, [&](JsonCursor& c) { return assign(s.thumb, read_string(c)); }},
          {"start", true, [&](JsonCursor& c) { return assign(s.start, read_f64(c)); }},
          {"end", true, [&](JsonCursor& c) { return assign(s.end, read_f64(c)); }},
          {"score", false, [&](JsonCursor& c) { return assign(s.score, read_f32(c)); }},
          {"kind", false, [&](JsonCursor& c) { return assign(s.kind, read_string(c)); }},
          optional_text_rule("speech", s.speech),
          optional_text_rule("caption", s.caption),
          optional_text_rule("onscreen", s.onscreen),
      });
  if (!st) return std::unexpected(st.error());
  return s;
}

BodyResult<DraftScene> read_draft_scene(JsonCursor& c) {
  DraftScene scene;
  // `chosen` is not compared with the number of picks, so 7 with two picks reads without failure.
  auto st = read_record(c, "DraftScene",
                        {
                            {"line", true, [&](JsonCursor& c) { return assign(scene.line, read_string(c)); }},
                            {"picks", true, [&](JsonCursor& c) { return assign(scene.picks, read_list(c, read_shot)); }},
                            {"chosen", false, [&](JsonCursor& c) { return assign(scene.chosen, read_usize(c)); }},
                        });
  if (!st) return std::unexpected(st.error());
  return scene;
}

BodyResult<Draft> read_draft(JsonCursor& c) {
  Draft d;
  // A draft without `aspect` keeps the 16:9 of the record's default.
  auto st = read_record(
      c, "Draft",
      {
          {"scenes", true, [&](JsonCursor& c) { return assign(d.scenes, read_list(c, read_draft_scene)); }},
          {"aspect", false, [&](JsonCursor& c) { return assign(d.aspect, read_string(c)); }},
      });
  if (!st) return std::unexpected(st.error());
  return d;
}

BodyResult<ExportBody> read_export_body(JsonCursor& c) {
  ExportBody b;
  // No field is required, so `{}` reads as a body with neither project nor draft; a caller must
  // handle that case itself.
  auto st = read_record(
      c, "ExportBody",
      {
          optional_text_rule("project_id", b.project_id),
          {"draft", false, [&](JsonCursor& c) { return assign(b.draft, read_optional(c, read_draft)); }},
          optional_text_rule("aspect", b.aspect),
          optional_text_rule("out_path", b.out_path),
          optional_text_rule("format", b.format),
          {"overwrite", false, [&](JsonCursor& c) { return assign(b.overwrite, read_bool(c)); }},
      });
  if (!st) return std::unexpected(st.error());
  return b;
}

BodyResult<CutBody> read_cut_body(JsonCursor& c) {
  CutBody b;
  auto st = read_record(c, "CutBody",
                        {
                            {"script", true, [&](JsonCursor& c) { return assign(b.script, read_string(c)); }},
                            optional_text_rule("aspect", b.aspect),
                            {"max_clip_seconds", false,
                             [&](JsonCursor& c) { return assign(b.max_clip_seconds, read_optional(c, read_f64)); }},
                        });
  if (!st) return std::unexpected(st.error());
  return b;
}

json draft_to_json(const Draft& draft) {
  // Starting from an explicit array makes a draft without scenes give [] instead of null.
  json scenes = json::array();
  for (const auto& s : draft.scenes)
    scenes.push_back(json{{"chosen", s.chosen}, {"line", s.line}, {"picks", shots_to_json(s.picks)}});
  return json{{"aspect", draft.aspect}, {"scenes", std::move(scenes)}};
}

}  // namespace tovimar::api
