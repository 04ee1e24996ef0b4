#pragma once
// The two subtitle files of a render: the SRT side-car beside the output, and
// the ASS script the final ffmpeg run draws into the picture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "editing/export_request.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// "HH:MM:SS,mmm" and "H:MM:SS.cc"; negative times are 0.
std::string srt_time(double t);
std::string ass_time(double t);

// The side-car's path: the output with its extension replaced by (or given) "srt".
fs::path srt_sidecar_path(const fs::path& out);

std::string srt_text(const std::vector<Subtitle>& subtitles);
// The script at a W x H frame; subtitles without a style of their own use `fallback`.
std::string ass_text(const std::vector<Subtitle>& subtitles, const std::optional<SubtitleStyle>& fallback,
                     std::uint32_t width, std::uint32_t height);

// "&H00BBGGRR" from "#RRGGBB" (any number of leading '#'); white for anything else.
std::string ass_colour(std::string_view color);

Status write_srt_sidecar(const std::vector<Subtitle>& subtitles, const fs::path& path);
Status write_ass_subtitles(const std::vector<Subtitle>& subtitles, const std::optional<SubtitleStyle>& fallback,
                           std::uint32_t width, std::uint32_t height, const fs::path& path);

}  // namespace tovimar
