#pragma once
// The last ffmpeg run of a render: subtitles drawn into the picture, the
// background track placed and lowered under narration, narration placed at its
// times, everything mixed with the film's own sound, limited and normalised to
// -14 LUFS at 48 kHz. Without subtitles the video stream is copied.
#include <filesystem>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editing/export_request.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct FinalMix {
  fs::path work_dir;   // ffmpeg runs here; the script is named relative to it
  fs::path film;
  fs::path out;
  std::optional<AudioTrack> background;
  std::optional<std::string> script;  // a file name in work_dir ("subs.ass")
  std::vector<NarrationClip> narration;
  bool duck = false;
  bool film_is_list = false;  // `film` is a concat list of parts named beside it
};

struct Interval {
  double start = 0;
  double end = 0;
};

// Drops empty intervals, sorts by start (stable) and joins those that touch.
std::vector<Interval> merge_intervals(std::vector<Interval> spans);

// Where the mix finds its sounds in a run: the film's sound as a filter label
// ("[0:a]") and the input number of the background track, the narration
// following it (or starting there without one).
struct MixInputs {
  std::string film = "[0:a]";
  std::size_t first = 1;
};

// The audio filter graph ending in [a]; none without background and narration.
std::optional<std::string> mix_audio_graph(const FinalMix& mix, const MixInputs& inputs = {});

// The loudness filter every film's sound ends in (48 kHz stereo).
std::string_view loudness_filter();

// "-ss"/"-t"/"-i" of the background track and "-i" of each narration clip, in
// the order mix_audio_graph numbers them.
void add_mix_inputs(ProcessCommand& cmd, const FinalMix& mix);

// The whole ffmpeg command.
ProcessCommand final_mix_command(const FinalMix& mix);

// Runs it: "ffmpeg 启动失败：{}" or "合成失败：{}" with the error output's tail.
Status render_final_mix(const FinalMix& mix);

}  // namespace tovimar
