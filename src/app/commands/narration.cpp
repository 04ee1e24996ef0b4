// Narration: the voices, importing a cloned voice sample, and speaking a text.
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

constexpr std::string_view multilingual_model = "chatterbox-multilingual";
constexpr std::string_view turbo_model = "chatterbox-turbo";

struct TtsRequest {
  NarrationRequest request;
};
struct TtsCloneRequest {
  std::string ref_audio_path;
};

}  // namespace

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

template <>
struct JsonReader<TtsCloneRequest> {
  static Result<TtsCloneRequest> read(const json& v) {
    RecordReader r(v, "TtsCloneRequest", {"refAudioPath"});
    TRY_STATUS(r.check());
    return TtsCloneRequest{TRY(r.required<std::string>("refAudioPath"))};
  }
};

void register_narration_commands(CommandTable& t) {
  t.add({"tts_voices", {}, Runs::main, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           App& app = ctx.app();
           bool multilingual = model_installed(multilingual_model);
           bool turbo = model_installed(turbo_model);
           bool clone_ready = clone_voice_path(data_dir()).has_value();
           co_return json::parse(voices_answer(clone_ready, turbo, multilingual).dump());
         }});
  t.add({"tts_set_clone", {"req"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto req = ctx.arg<TtsCloneRequest>("req");
           Narrator& narrator = ctx.state().narrator;
           auto import = [&narrator, path = req.ref_audio_path]() -> Result<json> {
             TRY_STATUS(import_clone_sample(path, data_dir(), narrator.clone_imports));
             return json(nullptr);
           };
           co_return co_await run_blocking(import);
         }});
  t.add({"tts_generate", {"req"}, Runs::task, [](CommandContext& ctx) -> asio::awaitable<Result<json>> {
           auto req = ctx.arg<TtsRequest>("req");
           App& app = ctx.app();
           locate_onnx_runtime();
           NarrationPlaces places{model_file(multilingual_model, "language_model_q4f16.onnx"),
                                  model_file(turbo_model, "language_model_q4f16.onnx"), cache_dir(), data_dir(),
                                  resources_dir()};
           Narrator& narrator = ctx.state().narrator;
           auto speak = [&narrator, request = std::move(req.request), places = std::move(places)]() -> Result<json> {
             auto narration = TRY(narrator.generate(request, places));
             json out = json::object();
             out["audio_path"] = lossy_utf8(narration.audio_path.string());
             out["dur"] = narration.dur;
             return out;
           };
           co_return co_await run_blocking(speak);
         }});
}

}  // namespace tovimar
