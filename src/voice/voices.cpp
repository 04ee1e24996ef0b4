/*
 * Answers which voices exist and imports the user's own sample. Preset recordings are looked up by
 * id in the resources folder, the cloned one at a fixed path in the data folder, and a missing
 * file comes back as no value rather than an error. An import lets ffmpeg write a work file beside
 * the final one, reads that back and checks it, and renames it into place as the last step.
 */
#include "voice/voices.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "media/tools.hpp"
#include "util/process.hpp"
#include "util/start_failure.hpp"
#include "voice/wav.hpp"

namespace tovimar {

namespace {

// A path whose status cannot be read, for example for lack of permission, counts as absent.
// Symbolic links are followed, so a dangling one is absent too.
bool exists_by_metadata(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

void remove_if_present(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

bool is_voice_id(std::string_view id) {
  if (id == clone_voice_id) return true;
  for (const auto& p : voice_presets)
    if (p.id == id) return true;
  return false;
}

std::optional<fs::path> preset_voice_path(const fs::path& resources, std::string_view id) {
  fs::path p = resources / "voices" / fmt::format("voice_{}.wav", id);
  if (!exists_by_metadata(p)) return std::nullopt;
  return p;
}

std::optional<fs::path> clone_voice_path(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  fs::path p = *data_dir / "tts" / "clone.wav";
  if (!exists_by_metadata(p)) return std::nullopt;
  return p;
}

nlohmann::ordered_json voices_answer(bool clone_ready, bool turbo_installed, bool multilingual_installed) {
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
  for (const auto& p : voice_presets) {
    nlohmann::ordered_json entry;
    entry["id"] = p.id;
    entry["name"] = p.name;
    entry["gender"] = p.gender;
    presets.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["presets"] = std::move(presets);
  out["clone_ready"] = clone_ready;
  out["installed"] = turbo_installed || multilingual_installed;
  out["multilingual"] = multilingual_installed;
  return out;
}

Status import_clone_sample(const std::string& ref_audio_path, const std::optional<fs::path>& data_dir,
                           std::atomic<std::uint64_t>& counter) {
  if (!exists_by_metadata(fs::path(ref_audio_path))) return fail(fmt::format("Voice sample not found: {}", ref_audio_path));
  if (!data_dir) return fail("Could not determine the data folder");
  fs::path folder = *data_dir / "tts";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  fs::path target = folder / "clone.wav";
  // Sits in the target's folder so that the later rename stays on one file system. The process id
  // separates running programs and the counter separates calls within one; the .wav ending lets
  // ffmpeg choose the container.
  fs::path work = folder / fmt::format("clone.{}.{}.part.wav", ::getpid(), counter.fetch_add(1));

  ProcessCommand command{"ffmpeg"};
  // -t comes after the input, so it limits the length of the output.
  command.args = {"-v", "error", "-y", "-i", tool_path(fs::path(ref_audio_path)), "-ac", "1", "-ar", "24000",
                  "-c:a", "pcm_s16le", "-t", std::to_string(clone_reference_seconds), tool_path(work)};
  auto run = run_process(command, {.keep_stdout = false});
  if (!run) {
    return fail(fmt::format("Could not start ffmpeg: {}", start_failure_reason(run.error())));
  }
  // ffmpeg can leave a partial file behind when it fails, so this and each later failure removes
  // the work file.
  if (!run->success()) {
    remove_if_present(work);
    return fail("Could not read the voice sample. Please choose a valid audio file.");
  }
  auto samples = read_wav_samples(work);
  if (!samples) {
    remove_if_present(work);
    return fail(fmt::format("Could not process the voice sample: {}", samples.error()));
  }
  if (samples->empty()) {
    remove_if_present(work);
    return fail("The voice sample contains no audio.");
  }
  if (samples->size() < static_cast<std::size_t>(speech_sample_rate)) {
    remove_if_present(work);
    return fail("The voice sample is too short. Use at least 5 seconds of speech.");
  }
  fs::rename(work, target, ec);
  if (ec) {
    remove_if_present(work);
    return fail(ec.message());
  }
  return {};
}

}  // namespace tovimar
