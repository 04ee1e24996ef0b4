// Narration and transcription: the voices, importing a cloned voice sample,
// speaking a text, and turning a track's speech into timed segments.
#include "analysis/speech/transcribe.hpp"
#include "app/dispatcher.hpp"
#include "inference/model_files.hpp"
#include "inference/runtime_library.hpp"
#include "platform/base_dirs.hpp"
#include "util/blocking.hpp"
#include "util/process.hpp"
#include "voice/narration.hpp"
#include "voice/voices.hpp"

namespace tovimar {

namespace {


// Gives the command's `req` argument a type of its own, for which JsonReader is specialized below,
// and carries the NarrationRequest that the narrator takes.
struct TtsRequest {
  NarrationRequest request;
};
struct TtsCloneRequest {
  std::string ref_audio_path;
};

// The segments of one file, for subtitles: every segment transcribe_file keeps.
asio::awaitable<Result<json>> transcribe_audio_command(CommandContext& ctx) {
  const fs::path path = ctx.arg<std::string>("path");
  // The setup is prepared before the blocking work and then moved into it, so the lambda holds no
  // reference to this frame.
  auto setup = transcribe_setup(model_file(whisper_model_id, whisper_model_file));
  auto transcribing = [setup = std::move(setup), path]() -> Result<json> {
    // Only an existing file named by an absolute path is handed to ffmpeg.
    std::error_code ec;
    // The path is checked only when the setup has a model; without one, transcribe_file is called
    // whatever the path is and its own error is answered. Passing ec makes a failed lookup count
    // as "not a regular file" instead of throwing.
    if (setup.model && !(path.is_absolute() && fs::is_regular_file(path, ec))) return fail("Audio file not found.");
    auto segments = transcribe_file(setup, path, std::nullopt);
    if (!segments) return fail(segments.error().text);
    // Starting from an array means that a file without segments answers [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : *segments) out.push_back({{"start", s.start}, {"end", s.end}, {"text", s.text}});
    return json(out);
  };
  co_return co_await run_blocking(transcribing);
}

}  // namespace

// Has to stand before register_narration_commands, where ctx.arg needs it. The JSON keys are camel
// case, so voiceId fills voice_id. A missing text or voiceId is an error, while a missing language
// leaves the optional empty.
template <>
struct JsonReader<TtsRequest> {
  static Result<TtsRequest> read(const json& v) {
    RecordReader r(v, "TtsRequest", {"text", "voiceId", "language"});
    TRY_STATUS(r.check());
    TtsRequest out;
    out.request.text = TRY(r.required<std::string>("text"));
    out.request.voice_id = TRY(r.required<std::string>("voiceId"));
    out.request.language = TRY(r.with_default<std::optional<std::string>>("language", std::nullopt));
    return out;
  }
};

// Reads the path as text only; whether the file exists is not looked at here.
template <>
struct JsonReader<TtsCloneRequest> {
  static Result<TtsCloneRequest> read(const json& v) {
    RecordReader r(v, "TtsCloneRequest", {"refAudioPath"});
    TRY_STATUS(r.check());
    return TtsCloneRequest{TRY(r.required<std::string>("refAudioPath"))};
  }
};

void register_narration_commands(CommandTable& t) {
  t.add({"transcribe_audio", {"path"}, Runs::task, transcribe_audio_command});
  t.add({"tts_voices", {}, Runs::main, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           // All three flags are worked out anew on each call, so nothing here has to be refreshed
           // after a download or a sample import.
           bool multilingual = model_installed(ctx.state().catalog, tts_multilingual_model_id);
           bool turbo = model_installed(ctx.state().catalog, tts_turbo_model_id);
           bool clone_ready = clone_voice_path(data_dir()).has_value();
           co_return json::parse(voices_answer(clone_ready, turbo, multilingual).dump());
         }});
  t.add({"tts_set_clone", {"req"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto req = ctx.arg<TtsCloneRequest>("req");
           Narrator& narrator = ctx.state().narrator;
           // The path is copied into the work, while the narrator is borrowed from the application
           // state, where its clone_imports is shared by all imports.
           auto import = [&narrator, path = req.ref_audio_path]() -> Result<json> {
             TRY_STATUS(import_clone_sample(path, data_dir(), narrator.clone_imports));
             return json(nullptr);
           };
           co_return co_await run_blocking(import);
         }});
  t.add({"tts_generate", {"req"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto req = ctx.arg<TtsRequest>("req");
           // Runs before the work is handed over, so it has finished by the time generate is
           // called.
           locate_onnx_runtime();
           // Both model paths are passed without checking that the files exist; the request's
           // voice is not considered at this point.
           NarrationPlaces places{model_file(tts_multilingual_model_id, "language_model_q4f16.onnx"),
                                  model_file(tts_turbo_model_id, "language_model_q4f16.onnx"), cache_dir(), data_dir(),
                                  resources_dir()};
           Narrator& narrator = ctx.state().narrator;
           auto speak = [&narrator, request = std::move(req.request), places = std::move(places)]() -> Result<json> {
             auto narration = TRY(narrator.generate(request, places));
             json out = json::object();
             // A file path need not be valid UTF-8, and the JSON library throws when it dumps a
             // string that is not, so the path is converted first.
             out["audio_path"] = lossy_utf8(narration.audio_path.string());
             out["dur"] = narration.dur;
             return out;
           };
           co_return co_await run_blocking(speak);
         }});
}

}  // namespace tovimar
