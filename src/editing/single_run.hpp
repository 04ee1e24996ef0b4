#pragma once
// The whole film in one ffmpeg run: every clip is an input of its own, seeked to
// its in-point and read for its length, shaped to the frame (clip_video_filter)
// and held on its last frame (and silence) to its length; the concat filter
// joins the pieces; the subtitles are drawn and the sound is mixed and
// normalised as the final mix does; one encoder makes each stream.
//
// Source paths only ever appear as "-i" arguments; the filter graph names the
// inputs by number.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>

#include "editing/final_mix.hpp"
#include "editing/render_plan.hpp"
#include "util/process.hpp"

namespace tovimar {

// How many clips one run takes at most: every input is opened (and its first
// frames decoded) before the run starts, so memory grows with the clip count.
inline constexpr std::size_t kClipsPerRun = 16;

// The run for `plan`, writing `mix.out` (`mix.film` is not read). It reports its
// progress on standard output ("-progress").
ProcessCommand single_run_command(const TimelinePlan& plan, FrameSize frame, const FinalMix& mix);

struct SingleRunEnd {
  enum class Kind { done, not_started, stopped, failed } kind = Kind::failed;
  std::string text;  // the start error, or the tail of the error output
};

// Runs it to its end; `at` receives the film's time in seconds as it is written.
SingleRunEnd run_single(const ProcessCommand& cmd, const fs::path& out, const std::function<void(double)>& at);

// One stretch of a film too long for one run, made the same way but ending on
// the film's frame grid: exactly `frames` pictures and the `samples` (48 kHz)
// of sound they last, so that the stretches join without drift.
struct PartShape {
  std::int64_t first_frame = 0;  // where the stretch starts in the film
  std::int64_t frames = 0;
  std::int64_t samples = 0;
  std::optional<std::string> script;  // a file name in the work folder, drawn at the film's times
};

// The run for the clips of `part`, writing H.264 and uncompressed sound to a
// QuickTime file `out`; its progress on standard output as the single run's.
ProcessCommand part_run_command(const TimelinePlan& part, FrameSize frame, const fs::path& work, const PartShape& shape,
                                const fs::path& out);

// Why the written stretch is not one video and one audio stream of its shape's
// length, or nothing when it is.
std::optional<std::string> part_problem(const fs::path& part, const PartShape& shape, double fps);

// Whether the written film has one video and one audio stream and lasts `length`
// seconds (within a frame per clip).
bool film_is_whole(const fs::path& film, double length, std::size_t clips, double fps);

}  // namespace tovimar
