/*
 * Formats a list of subtitles as SRT or ASS text and writes either one through the atomic file
 * writer. Both formats take their times from one clock split, at thousandths for SRT and
 * hundredths for ASS. The ASS path first resolves each subtitle to a concrete style scaled to the
 * frame, gathers the distinct ones in a table, and lets each event name its style by table index.
 */
#include "editing/subtitles.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "editing/numbers.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

struct SubtitleClock {
  std::int64_t h, m, s, frac;
};

// Whole seconds and the fraction rounded to `units` per second (a fraction
// rounding up to a whole second carries into the seconds).
SubtitleClock split_time(double t, int units) {
  // Written as a negation so that NaN also becomes 0.
  if (!(t > 0)) t = 0;
  double whole = std::floor(t);
  auto s = round_i64(whole);
  auto frac = round_i64((t - whole) * units);
  // Carrying before the split into minutes and hours lets it ripple upwards: 59.996 at 100 units
  // gives a fraction of 100, so 60 whole seconds, printed as 0:01:00.00.
  if (frac >= units) {
    ++s;
    frac = 0;
  }
  return {s / 3600, (s % 3600) / 60, s % 60, frac};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds values after defaults and scaling, so two subtitles whose settings come out the same
// compare equal and share one style line.
struct AssStyle {
  std::int64_t size;
  std::string colour;
  int alignment;
  bool operator==(const AssStyle&) const = default;
};

// Sizes are given for a frame 1080 high and scaled to the real height: 64 at height 540 becomes
// 32, and nothing goes below 8. A size that is not positive or an empty string takes the default
// here. Positions other than "top" mean bottom; 8 and 2 are the ASS codes for top centre and
// bottom centre.
AssStyle resolve_style(const std::optional<SubtitleStyle>& style, std::uint32_t height) {
  double size = 64;
  std::string colour = "#FFFFFF", position = "bottom";
  if (style) {
    if (style->size > 0) size = style->size;
    if (!style->color.empty()) colour = style->color;
    if (!style->position.empty()) position = style->position;
  }
  return {std::max<std::int64_t>(round_i64(size * height / 1080.0), 8), ass_colour(colour),
          position == "top" ? 8 : 2};
}

}  // namespace

std::string srt_time(double t) {
  auto c = split_time(t, 1000);
  return fmt::format("{:02}:{:02}:{:02},{:03}", c.h, c.m, c.s, c.frac);
}

std::string ass_time(double t) {
  auto c = split_time(t, 100);
  return fmt::format("{}:{:02}:{:02}.{:02}", c.h, c.m, c.s, c.frac);
}

fs::path srt_sidecar_path(const fs::path& out) {
  fs::path p = out;
  p.replace_extension("srt");
  return p;
}

std::string ass_colour(std::string_view color) {
  while (!color.empty() && color.front() == '#') color.remove_prefix(1);
  if (color.size() == 6) {
    int rgb[3];
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
      int hi = hex_digit(color[2 * i]), lo = hex_digit(color[2 * i + 1]);
      ok = ok && hi >= 0 && lo >= 0;
      // A bad digit's -1 may leave a meaningless number here, but `ok` is then false and the array
      // goes unused.
      rgb[i] = hi * 16 + lo;
    }
    // ASS stores blue first, after an alpha byte where 00 is opaque: "#FF8000" becomes
    // "&H000080FF".
    if (ok) return fmt::format("&H00{:02X}{:02X}{:02X}", rgb[2], rgb[1], rgb[0]);
  }
  return "&H00FFFFFF";
}

std::string srt_text(const std::vector<Subtitle>& subtitles) {
  std::string out;
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    const auto& s = subtitles[i];
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, srt_time(s.start), srt_time(s.end), std::string(trim_unicode(s.text)));
  }
  return out;
}

std::string ass_text(const std::vector<Subtitle>& subtitles, const std::optional<SubtitleStyle>& fallback,
                     std::uint32_t width, std::uint32_t height) {
  std::vector<AssStyle> table;
  std::vector<std::size_t> style_of;
  for (const auto& s : subtitles) {
    // A subtitle's own style replaces the fallback as a whole; fields it leaves empty take the
    // built-in defaults, not the fallback's values.
    auto st = resolve_style(s.style ? s.style : fallback, height);
    auto it = std::find(table.begin(), table.end(), st);
    // Taken before the push: for a new style `it` is the end, so the index is the slot about to be
    // filled, and the push may invalidate `it`.
    style_of.push_back(static_cast<std::size_t>(it - table.begin()));
    if (it == table.end()) table.push_back(std::move(st));
  }
  auto margin = std::max<std::int64_t>(round_i64(0.045 * height), 8);

  // The script's resolution equals the frame's, so font sizes and margins count in frame pixels.
  std::string out = fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\nScaledBorderAndShadow: yes\n\n", width, height);
  out +=
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, BackColour, Bold, Alignment, "
      "MarginL, MarginR, MarginV, Outline, Shadow, BorderStyle\n";
  for (std::size_t i = 0; i < table.size(); ++i)
    out += fmt::format("Style: s{},Arial,{},{},&H00000000,&H00000000,-1,{},20,20,{},2,0,1\n", i, table[i].size,
                       table[i].colour, table[i].alignment, margin);
  out += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    const auto& s = subtitles[i];
    std::string text;
    // An event must stay on one line, so line breaks become the ASS code \N. Commas need no
    // escaping because Text is the last field.
    for (char c : std::string(trim_unicode(s.text))) {
      if (c == '\n') text += "\\N";
      else text += c;
    }
    out += fmt::format("Dialogue: 0,{},{},s{},,0,0,0,,{}\n", ass_time(s.start), ass_time(s.end), style_of[i], text);
  }
  return out;
}

Status write_srt_sidecar(const std::vector<Subtitle>& subtitles, const fs::path& path) {
  return write_file_atomic(path, srt_text(subtitles));
}

Status write_ass_subtitles(const std::vector<Subtitle>& subtitles, const std::optional<SubtitleStyle>& fallback,
                           std::uint32_t width, std::uint32_t height, const fs::path& path) {
  return write_file_atomic(path, ass_text(subtitles, fallback, width, height));
}

}  // namespace tovimar
