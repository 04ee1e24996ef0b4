#pragma once
// The voices narration speaks with: four preset voices whose reference
// recordings ship in the resources folder's `voices`, and one optional cloned
// voice imported from a file the user picks (`tts/clone.wav` in the data folder).
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct VoicePreset {
  std::string_view id, name, gender;
};
inline constexpr std::array<VoicePreset, 4> voice_presets = {
    VoicePreset{"aria", "Aria", "f"}, {"liam", "Liam", "m"}, {"sage", "Sage", "f"}, {"nova", "Nova", "m"}};
inline constexpr std::string_view clone_voice_id = "clone";
// A cloned sample is kept to this many seconds: the models take a short reference.
inline constexpr int clone_reference_seconds = 10;

bool is_voice_id(std::string_view id);

// "voices/voice_<id>.wav" in the resources folder, when it exists.
std::optional<fs::path> preset_voice_path(const fs::path& resources, std::string_view id);
// "tts/clone.wav" in the data folder, when it exists.
std::optional<fs::path> clone_voice_path(const std::optional<fs::path>& data_dir);

// {"presets": [...], "clone_ready", "installed", "multilingual"}.
nlohmann::ordered_json voices_answer(bool clone_ready, bool turbo_installed, bool multilingual_installed);

// Converts the picked file's sound to a mono 24,000 Hz 16-bit sample of at most
// ten seconds and moves it over `tts/clone.wav` once it passed every check; an
// earlier sample stays when the import fails. `counter` makes work files unique.
Status import_clone_sample(const std::string& ref_audio_path, const std::optional<fs::path>& data_dir,
                           std::atomic<std::uint64_t>& counter);

}  // namespace tovimar
