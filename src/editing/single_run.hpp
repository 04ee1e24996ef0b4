#pragma once
// The whole film in one ffmpeg run: every clip is an input of its own, seeked to
// its in-point and read for its length, shaped by the filter its segment would
// get and held on its last frame (and silence) to its length; the concat filter
// joins the pieces; the subtitles are drawn and the sound is mixed and
// normalised as the final mix does; one encoder makes each stream.
//
// Source paths only ever appear as "-i" arguments; the filter graph names the
// inputs by number.
#include <cstddef>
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

// Whether the written film has one video and one audio stream and lasts `length`
// seconds (within a frame per clip).
bool film_is_whole(const fs::path& film, double length, std::size_t clips, double fps);

}  // namespace tovimar
