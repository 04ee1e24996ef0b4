#pragma once
// The captions pass: every sampled frame of the library gets a one-sentence
// description in the `captions` table, written by the caption helper program
// `tovimar-caption`. A helper loads its model once and is given up to 64
// pending thumbnail paths on its input at once, of which it describes
// caption_sequences together (the next helper takes the next ones);
// the pass reads one JSON line per path back ({"path", "text"} or {"path", "error"}). Rows are written 32 at a time
// and `caption-progress` {done, total} goes out after every answer. Runs under
// the analysis-pass protocol (analysis/pass_run.hpp) and starts the text-vector
// pass when it goes idle.
//
// A helper that stops (crash, exit, or silence past the time-out) while paths
// are still unanswered after it said it was ready: the frame it was reading
// then (its standard error names it), else the first unanswered frame, is
// recorded with an empty caption and a warning, and a new helper takes the rest,
// so one bad frame never holds back the frames after it. A helper that stops
// before it is ready (its model would not load) leaves the frames pending.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "analysis/pass_run.hpp"
#include "store/store.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::string_view caption_model_id = "caption-internvl3-1b";
inline constexpr std::string_view captions_log_target = "tovimar_lib::index::captions";
inline constexpr std::string_view caption_prompt =
    "Describe this video frame in one short sentence: who is doing what, and where.";
// Rows per append to the `captions` table.
inline constexpr std::size_t caption_rows_per_write = 32;

struct CaptionModelFiles {
  std::filesystem::path model;   // model.gguf, the language model
  std::filesystem::path mmproj;  // mmproj.gguf, the multimodal projector
};

// Both files of the caption model, or nothing when one is missing.
std::optional<CaptionModelFiles> caption_model_files(PassServices& services);

// The `captions` table, or nothing when the store has none.
Result<std::optional<Table>> open_captions_table(const StoreConnection& conn);

// One output line of the helper.
struct ToolLine {
  bool ready = false;
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> error;
};

// Reads one output line (bytes without the line feed): invalid UTF-8 becomes
// U+FFFD, trailing white space is dropped, and a caption loses its trailing
// U+FFFD characters and then its trailing white space. Nothing for a line that
// is not such a JSON object (a key given twice included); other keys are ignored.
std::optional<ToolLine> parse_tool_line(std::string_view bytes);

// Frames one helper describes at once (its -np): decode steps of the model are
// bound by reading its weights, so a few sequences in one batch cost about as
// much as one.
inline constexpr unsigned caption_sequences = 4;

// The helper's command: the program found by helper_command, the model files,
// the prompt and the sampling arguments; inherited LLAMA_ARG_* variables are
// not passed on, so they cannot change what the helper loads.
ProcessCommand caption_command(const CaptionModelFiles& files, unsigned threads,
                               unsigned sequences = caption_sequences);

struct CaptionLimits {
  // A helper whose output stays silent this long (model load, or one frame) is
  // killed; its frame counts as failed.
  std::chrono::milliseconds answer_timeout = std::chrono::minutes(3);
  // The helper's thread count; by default half the machine's (helper_thread_count),
  // or fewer when the processor budget has fewer free.
  std::optional<unsigned> threads = std::nullopt;
  // Frames one helper is given; the next helper waits for its turn at the
  // ggml helpers' share of the processor budget (PassServices::cpu) and takes the next ones.
  std::size_t frames_per_helper = 64;
};

// One run of the pass (the body the protocol runs).
boost::asio::awaitable<Status> captions_pass_run(PassServices& services, CaptionLimits limits = {});

// The pass as the scheduler runs it.
AnalysisPassDefinition captions_pass_definition();

}  // namespace tovimar
