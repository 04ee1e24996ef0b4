#pragma once
// Transcription of one audio or video file: ffmpeg extracts the sound track as
// 16 kHz mono 16-bit WAV, whisper-cli recognises it with the "whisper-base"
// model and writes a JSON transcript, which is read back as timed segments.
// Work files live in the cache folder's "asr" folder, named after the process
// id and a per-process call counter, and are removed on every path.
//
// Blocks while the two programs run: call it from the blocking pool. Calls may
// run at the same time; each has its own work files.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::string_view whisper_model_id = "whisper-base";
inline constexpr std::string_view whisper_model_file = "ggml-base.bin";

// One recognised segment: end > start, text trimmed and not empty.
struct TranscriptSegment {
  double start = 0;  // seconds
  double end = 0;
  std::string text;
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// Why a transcription gave no segments. `tool_unavailable` marks a failure of
// the machinery rather than an answer about the file (a program missing, not
// started or timed out, the model or the work folder missing): a caller that
// records results should record nothing and try the file again later.
struct TranscribeError {
  std::string text;
  bool tool_unavailable = false;
};

template <class T>
using TranscribeResult = std::expected<T, TranscribeError>;

// Everything a transcription needs besides the file.
struct TranscribeSetup {
  std::optional<std::filesystem::path> model;      // ggml-base.bin, when downloaded
  std::optional<std::filesystem::path> cache_dir;  // the application's cache folder
  ProcessCommand ffmpeg;
  ProcessCommand whisper;
  std::chrono::milliseconds extract_timeout = std::chrono::hours(1);
  std::chrono::milliseconds recognise_timeout = std::chrono::hours(6);
};

// The given model with the cache folder and the helper programs of this machine.
TranscribeSetup transcribe_setup(std::optional<std::filesystem::path> model);

// The segments of the file in transcript order. `threads` goes to whisper-cli as "-t".
TranscribeResult<std::vector<TranscriptSegment>> transcribe_file(const TranscribeSetup& setup,
                                                                 const std::filesystem::path& media,
                                                                 std::optional<unsigned> threads);

// whisper-cli's arguments after the program name.
std::vector<std::string> whisper_arguments(const std::filesystem::path& model, const std::filesystem::path& wav,
                                           const std::filesystem::path& base, std::optional<unsigned> threads);

// The segments of a JSON transcript written by whisper-cli ("-oj"). Read
// leniently: invalid UTF-8 is replaced by U+FFFD and raw control characters in
// strings are accepted. Elements without offsets, with end <= start or with a
// blank text are dropped. A text that is not JSON answers the parser's error.
Result<std::vector<TranscriptSegment>> parse_transcript(std::string_view bytes);

// Whether whisper-cli can be started at all (it is asked for its usage), so a
// caller can find a missing recogniser before it extracts any audio. Error:
// "whisper-cli failed to start: {}".
Status check_whisper_starts(const ProcessCommand& whisper);

}  // namespace tovimar
