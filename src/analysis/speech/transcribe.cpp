/*
 * Gets timed text from a media file by running two external programs in turn: ffmpeg writes a
 * temporary WAV, whisper-cli reads it and writes a JSON file, and that file is parsed into
 * segments. The three steps share one work name, unique to the call, and a guard object removes
 * the files on every way out. Each failure is marked either as a tool that could not do its work
 * or as an answer about this media file, and callers use that mark to decide whether trying again
 * makes sense.
 */
#include "analysis/speech/transcribe.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "util/json_records.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace fs = std::filesystem;

namespace {

// Together with the process id this keeps work names apart, both between calls running at once and
// between processes sharing the cache folder.
std::atomic<std::uint64_t> g_transcription_counter{0};

TranscribeError unavailable(std::string text) { return TranscribeError{std::move(text), true}; }
TranscribeError answered(std::string text) { return TranscribeError{std::move(text), false}; }

// Removes the work files of one call when it ends, whichever way it ends.
struct WorkFiles {
  fs::path wav;
  fs::path json;
  ~WorkFiles() {
    // The error_code overloads do not throw, which matters in a destructor, and a file that was
    // never written is no error.
    std::error_code ec;
    fs::remove(wav, ec);
    fs::remove(json, ec);
  }
};

// Raw control characters inside JSON strings escaped, so the parser takes them.
std::string escape_raw_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    }
    out.push_back(ch);
  }
  return out;
}

// Offsets are in milliseconds, so 2500 gives 2.5. A missing or non-numeric offset gives 0; a
// segment without its "to" therefore ends at 0 and is dropped by the caller's end > start test.
double offset_seconds(const json& element, const char* key) {
  auto offsets = element.find("offsets");
  if (offsets == element.end() || !offsets->is_object()) return 0;
  auto value = offsets->find(key);
  if (value == offsets->end() || !value->is_number()) return 0;
  return value->get<double>() / 1000.0;
}

Result<std::string> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail(fmt::format("{}: read error", path.string()));
  return s.str();
}

}  // namespace

Status check_whisper_starts(const ProcessCommand& whisper) {
  ProcessCommand usage = whisper;
  usage.arg("-h");
  auto ran = run_process(usage, {.timeout = std::chrono::seconds(30), .keep_stdout = false, .keep_stderr = false});
  // Only the failure to start counts. The exit code is not looked at, as asking for the usage text
  // merely proves that the program runs.
  if (!ran) return fail(fmt::format("whisper-cli failed to start: {}", ran.error()));
  return {};
}

Result<std::vector<TranscriptSegment>> parse_transcript(std::string_view bytes) {
  // Invalid UTF-8 is replaced first and control characters are escaped next; both have to happen
  // before the parser sees the text, or one bad byte would cost the whole transcript.
  auto root = TRY(parse_json_text(escape_raw_controls(lossy_utf8(bytes))));
  std::vector<TranscriptSegment> segments;
  // Valid JSON without a transcription list is an empty transcript, not an error.
  if (!root.is_object()) return segments;
  auto list = root.find("transcription");
  if (list == root.end() || !list->is_array()) return segments;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    TranscriptSegment s;
    s.start = offset_seconds(element, "from");
    s.end = offset_seconds(element, "to");
    auto text = element.find("text");
    if (text != element.end() && text->is_string()) s.text = std::string(trim_unicode(text->get<std::string>()));
    if (s.end > s.start && !s.text.empty()) segments.push_back(std::move(s));
  }
  return segments;
}

std::vector<std::string> whisper_arguments(const fs::path& model, const fs::path& wav, const fs::path& base,
                                           std::optional<unsigned> threads) {
  // With -oj and -of the recogniser writes its JSON to the base path plus ".json", so base must be
  // given without an extension.
  std::vector<std::string> args{"-m", model.string(), "-f", wav.string(), "-l", "auto", "-oj", "-nt",
                                "-of", base.string()};
  if (threads) {
    args.emplace_back("-t");
    args.push_back(std::to_string(*threads));
  }
  return args;
}

TranscribeSetup transcribe_setup(std::optional<fs::path> model) {
  TranscribeSetup setup;
  setup.model = std::move(model);
  setup.cache_dir = cache_dir();
  setup.ffmpeg = helper_command("ffmpeg");
  setup.whisper = helper_command("whisper-cli");
  return setup;
}

TranscribeResult<std::vector<TranscriptSegment>> transcribe_file(const TranscribeSetup& setup, const fs::path& media,
                                                                 std::optional<unsigned> threads) {
  if (!setup.model) return std::unexpected(unavailable("Transcription model isn't downloaded. Download it in Settings first."));
  std::error_code ec;
  if (!fs::exists(media, ec)) return std::unexpected(answered("Audio file not found."));

  if (!setup.cache_dir) return std::unexpected(unavailable("cannot determine the cache folder"));
  const fs::path work = *setup.cache_dir / "asr";
  fs::create_directories(work, ec);
  if (ec) return std::unexpected(unavailable(fmt::format("{}: {}", work.string(), ec.message())));

  const auto k = g_transcription_counter.fetch_add(1);
  const std::string work_name = fmt::format("{}_{}", ::getpid(), k);
  const fs::path base = work / fmt::format("asr_{}", work_name);
  // The JSON name has to match what whisper-cli derives from base. The guard exists before either
  // tool starts, so it covers each return below.
  WorkFiles files{work / fmt::format("asr_{}.wav", work_name), fs::path(base.string() + ".json")};

  ProcessCommand extract = setup.ffmpeg;
  extract.add_args({"-nostdin", "-v", "error", "-y", "-i"});
  extract.arg(tool_path(media));
  // Mono 16-bit PCM at 16 kHz is the input whisper works on; -vn leaves the picture out.
  extract.add_args({"-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"});
  extract.arg(tool_path(files.wav));
  auto extracted = run_process(extract, {.timeout = setup.extract_timeout, .keep_stdout = false});
  if (!extracted) return std::unexpected(unavailable(fmt::format("ffmpeg failed to start: {}", extracted.error())));
  if (extracted->timed_out) return std::unexpected(unavailable("ffmpeg timed out"));
  // A clean exit without a WAV file counts as a failed extraction too.
  if (!extracted->success() || !fs::exists(files.wav, ec)) return std::unexpected(answered("Audio extraction failed."));

  ProcessCommand recognise = setup.whisper;
  for (auto& a : whisper_arguments(*setup.model, files.wav, base, threads)) recognise.arg(std::move(a));
  auto recognised = run_process(recognise, {.timeout = setup.recognise_timeout});
  {
    std::error_code ignored;
    // The WAV takes 32000 bytes per second, about 115 MB an hour, so it goes as soon as the
    // recogniser is done with it, before the result is examined. The guard's later removal then
    // finds nothing.
    fs::remove(files.wav, ignored);
  }
  if (!recognised)
    return std::unexpected(unavailable(fmt::format("whisper-cli failed to start: {}", recognised.error())));
  // A timeout is marked as unavailable and can be tried again, while a non-zero exit below is an
  // answer about this file.
  if (recognised->timed_out) return std::unexpected(unavailable("whisper-cli timed out"));
  if (!recognised->success())
    return std::unexpected(answered(fmt::format("Transcription failed: {}", lossy_utf8(recognised->stderr_text))));

  auto bytes = read_file_bytes(files.json);
  if (!bytes) return std::unexpected(answered(fmt::format("read transcript json: {}", bytes.error())));
  auto segments = parse_transcript(*bytes);
  if (!segments) return std::unexpected(answered(segments.error()));
  return std::move(*segments);
}

}  // namespace tovimar
