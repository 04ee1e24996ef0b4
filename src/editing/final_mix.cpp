/*
 * Builds and runs the ffmpeg command that joins picture, film sound, background and narration. The
 * film is input 0, add_mix_inputs appends the other files, and mix_audio_graph refers to them by
 * number, so both have to keep the same order. The graph ends in [a], which final_mix_command
 * sends through the loudness filter. The picture is encoded again only when a subtitle script has
 * to be drawn into it.
 */
#include "editing/final_mix.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "editing/numbers.hpp"
#include "editing/render_tools.hpp"
#include "media/tools.hpp"

namespace tovimar {

namespace {

// At 48 kHz stereo whatever the inputs were (loudnorm alone answers 96 kHz).
constexpr std::string_view loudnorm = "loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000,aformat=channel_layouts=stereo";

// The leading comma lets the text follow the volume filter directly: an offset of 1.5 gives
// ",adelay=1500:all=1". Without all=1 a single value would delay just the first channel.
std::string background_delay(const AudioTrack& bg) {
  if (!(bg.offset > 0)) return "";
  return fmt::format(",adelay={}:all=1", round_i64(std::max(bg.offset, 0.0) * 1000));
}

}  // namespace

std::vector<Interval> merge_intervals(std::vector<Interval> spans) {
  // The negated test also drops spans with a not-a-number end, which would break the ordering the
  // sort relies on.
  std::erase_if(spans, [](const Interval& i) { return !(i.end > i.start); });
  std::stable_sort(spans.begin(), spans.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<Interval> out;
  for (const auto& s : spans) {
    // After sorting, a span can only meet the last one kept. 1-3, 2-5 and 7-8 become 1-5 and 7-8;
    // the max keeps a long span from being cut short by one inside it.
    if (!out.empty() && s.start <= out.back().end + 0.000001) out.back().end = std::max(out.back().end, s.end);
    else out.push_back(s);
  }
  return out;
}

std::string_view loudness_filter() { return loudnorm; }

std::optional<std::string> mix_audio_graph(const FinalMix& mix, const MixInputs& inputs) {
  const auto& bg = mix.background;
  const std::string& film = inputs.film;
  if (!bg && mix.narration.empty()) return std::nullopt;
  // With duration=first the film, as first input, sets the length, so a longer background track is
  // cut off.
  if (mix.narration.empty())
    return fmt::format("[{}:a]volume={}{}[bg];{}[bg]amix=inputs=2:duration=first:dropout_transition=0[a]", inputs.first,
                       fixed(bg->gain, 3), background_delay(*bg), film);
  std::vector<std::string> parts;
  if (bg) {
    std::string p = fmt::format("[{}:a]volume={}{}", inputs.first, fixed(bg->gain, 3), background_delay(*bg));
    // Overlapping narration is merged first because each volume filter multiplies: two at 0.25
    // over the same moment would leave 0.0625. They follow the delay, so t is timeline time.
    if (mix.duck) {
      std::vector<Interval> spans;
      for (const auto& n : mix.narration) spans.push_back({n.start, n.start + std::max(n.dur, 0.0)});
      for (const auto& s : merge_intervals(spans))
        p += fmt::format(",volume=enable='between(t,{},{})':volume=0.250", fixed(s.start, 3), fixed(s.end, 3));
    }
    parts.push_back(p + "[bg]");
  }
  std::string labels;
  // With the default inputs, narration starts at input 2 behind a background track and at 1
  // without one.
  std::size_t first_input = inputs.first + (bg ? 1 : 0);
  for (std::size_t i = 0; i < mix.narration.size(); ++i) {
    const auto& n = mix.narration[i];
    std::string gain = std::fabs(n.gain - 1) > 0.001 ? fmt::format("volume={},", fixed(n.gain, 3)) : "";
    parts.push_back(fmt::format("[{}:a]{}adelay={}:all=1[n{}]", first_input + i, gain,
                                round_i64(std::max(n.start, 0.0) * 1000), i));
    labels += fmt::format("[n{}]", i);
  }
  // normalize=0 keeps each clip at its own gain instead of scaling it down by the number of
  // inputs.
  parts.push_back(fmt::format("{}amix=inputs={}:duration=longest:dropout_transition=0:normalize=0[narr]", labels,
                              mix.narration.size()));
  // This sum is not scaled either, so it can exceed full scale; the limiter holds it to 0.95. The
  // film comes first and again sets the length.
  parts.push_back(fmt::format("{}{}amix=inputs={}:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]",
                              film, bg ? "[bg][narr]" : "[narr]", bg ? 3 : 2));
  std::string g;
  for (std::size_t i = 0; i < parts.size(); ++i) g += (i ? ";" : "") + parts[i];
  return g;
}

void add_mix_inputs(ProcessCommand& cmd, const FinalMix& mix) {
  if (const auto& bg = mix.background) {
    // ffmpeg applies these options to the next -i, so they have to come before the background's
    // own input.
    if (bg->in_point > 0) cmd.add_args({"-ss"}).arg(fixed(bg->in_point, 3));
    if (bg->dur && *bg->dur > 0) cmd.add_args({"-t"}).arg(fixed(*bg->dur, 3));
    cmd.add_args({"-i"}).arg(tool_path(bg->path));
  }
  for (const auto& n : mix.narration) cmd.add_args({"-i"}).arg(tool_path(n.path));
}

ProcessCommand final_mix_command(const FinalMix& mix) {
  ProcessCommand cmd = ffmpeg_command(mix.work_dir);
  // The list names its parts alone, so it is read in safe mode (plain relative names only).
  if (mix.film_is_list) cmd.add_args({"-f", "concat", "-safe", "1"});
  cmd.add_args({"-i"}).arg(tool_path(mix.film));
  add_mix_inputs(cmd, mix);

  std::string vf = mix.script ? fmt::format("ass={}", *mix.script) : "";
  auto encoder = video_encoder_args(true);
  if (auto g = mix_audio_graph(mix)) {
    std::string graph = vf.empty() ? *g : fmt::format("[0:v]{}[v];{}", vf, *g);
    graph += fmt::format(";[a]{}[aout]", loudnorm);
    cmd.add_args({"-filter_complex"}).arg(graph);
    if (!vf.empty()) {
      cmd.add_args({"-map", "[v]"});
      cmd.args.insert(cmd.args.end(), encoder.begin(), encoder.end());
    } else {
      // An explicit -map turns off ffmpeg's automatic stream choice, so the untouched picture has
      // to be named as well.
      cmd.add_args({"-map", "0:v", "-c:v", "copy"});
    }
    cmd.add_args({"-map", "[aout]", "-c:a", "aac", "-b:a", "192k"});
  } else {
    cmd.add_args({"-af"}).arg(std::string(loudnorm));
    cmd.add_args({"-c:a", "aac", "-b:a", "192k"});
    if (!vf.empty()) {
      cmd.add_args({"-vf"}).arg(vf);
      cmd.args.insert(cmd.args.end(), encoder.begin(), encoder.end());
    } else {
      cmd.add_args({"-c:v", "copy"});
    }
  }
  // faststart moves the index to the front of the file, and naming the format makes the container
  // independent of the output's extension.
  cmd.add_args({"-movflags", "+faststart", "-f", "mp4"}).arg(tool_path(mix.out));
  return cmd;
}

Status render_final_mix(const FinalMix& mix) {
  return run_ffmpeg_step(final_mix_command(mix), mix.out, [](const std::string& tail) { return "合成失败：" + tail; });
}

}  // namespace tovimar
