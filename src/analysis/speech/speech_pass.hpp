#pragma once
// The speech pass: every video of the library is transcribed once, one file at
// a time, into the `speech` table (one row per kept segment; a file that gave
// none keeps one marker row with an empty text and times 0), with
// `speech-progress` events {done, total, file}. A file is transcribed again only
// when its modification time changes. Runs under the analysis-pass protocol
// (analysis/pass_run.hpp) and starts the text-vector pass when it goes idle.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "analysis/pass_run.hpp"
#include "analysis/speech/transcribe.hpp"
#include "store/store.hpp"
#include "util/result.hpp"

namespace tovimar {


inline constexpr std::string_view speech_table_name = "speech";
inline constexpr std::string_view speech_log_target = "tovimar_lib::index::speech";

// path, name, source_root (text), mtime, start, end (f64), text (text); none nullable.
Schema speech_schema();

// The `speech` table, or nothing when the store has none.
Result<std::optional<Table>> open_speech_table(const StoreConnection& conn);

// Whether the whisper model's file is there (asked before every file).
bool whisper_model_present(PassServices& services);

// Whether a segment is worth a row: its trimmed text is not empty, not wholly
// in parentheses or square brackets (sound descriptions, blank-audio markers)
// and holds at least one letter or number.
bool keep_segment(const TranscriptSegment& segment);

// One row of the `speech` table.
struct SpeechRow {
  std::string path;
  std::string name;
  std::string source_root;
  std::string text;
  double mtime = 0;
  double start = 0;
  double end = 0;
};

// One library video as the pass sees it.
struct SpeechFile {
  std::string path;
  std::string name;
  std::string source_root;
  double mtime = 0;
};

SpeechRow make_speech_row(const SpeechFile& file, std::string text, double start, double end);

// One run of the pass (the body the protocol runs).
boost::asio::awaitable<Status> speech_pass_run(PassServices& services);

// The pass as the scheduler runs it.
AnalysisPassDefinition speech_pass_definition();

}  // namespace tovimar
