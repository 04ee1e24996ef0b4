/*
 * Brings the stored transcripts in line with the library by comparing two snapshots: the library's
 * videos by path, and the modification time recorded with each transcript. Stale rows are deleted
 * before anything is transcribed, because the deletion goes by path and would otherwise take the
 * new rows too. Pending videos then pass one at a time through probing, recognition and segment
 * filtering, with one append per file, so a run that ends early keeps what it has stored. A video
 * whose outcome is not recorded stays pending for the next run.
 */
#include "analysis/speech/speech_pass.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include <utf8proc.h>

#include "analysis/pass_run.hpp"
#include "log/log.hpp"
#include "embedder/unicode_text.hpp"
#include "analysis/passes.hpp"
#include "library/store_access.hpp"
#include "media/tools.hpp"
#include "util/blocking.hpp"
#include "util/cpu_budget.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr std::string_view speech_progress_event = "speech-progress";

// Goes by Unicode general category, so a Japanese kana counts as much as a Latin letter, while
// punctuation, symbols and lone combining marks do not.
bool letter_or_number(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

void emit_speech_progress(PassServices& services, std::size_t done, std::size_t total, std::string_view file) {
  services.emit(speech_progress_event, nlohmann::json{{"done", done}, {"total", total}, {"file", file}});
}

// The library's videos by path (the first row of each path).
std::map<std::string, SpeechFile> library_videos(const std::vector<RecordBatch>& batches) {
  std::map<std::string, SpeechFile> videos;
  for (const auto& batch : batches) {
    const TextColumn* path = string_column(batch, "path");
    const TextColumn* name = string_column(batch, "name");
    const TextColumn* kind = string_column(batch, "kind");
    const TextColumn* root = string_column(batch, "source_root");
    if (!path || !name || !kind || !root) continue;
    const F64Column* mtime = f64_column(batch, "mtime");
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      // Only rows of kind "clip" are videos to this pass; other kinds never reach the transcriber.
      if (kind->values[r] != "clip") continue;
      videos.try_emplace(path->values[r],
                         SpeechFile{path->values[r], name->values[r], root->values[r], f64_or_zero(mtime, r)});
    }
  }
  return videos;
}

// A file has one row per segment, each repeating the file's modification time, so the rows of a
// path collapse into one entry and the last one read wins. Marker rows count as well, which is how
// a silent video is known to be done.
std::unordered_map<std::string, double> transcribed_files(const std::vector<RecordBatch>& batches) {
  std::unordered_map<std::string, double> files;
  for (const auto& batch : batches) {
    const TextColumn* path = string_column(batch, "path");
    if (!path) continue;
    const F64Column* mtime = f64_column(batch, "mtime");
    for (std::size_t r = 0; r < batch.num_rows(); ++r) files[path->values[r]] = f64_or_zero(mtime, r);
  }
  return files;
}

Result<RecordBatch> speech_batch(const std::vector<SpeechRow>& rows) {
  TextColumn path, name, root, text;
  F64Column mtime, start, end;
  for (const auto& row : rows) {
    path.values.push_back(row.path);
    name.values.push_back(row.name);
    root.values.push_back(row.source_root);
    mtime.values.push_back(row.mtime);
    start.values.push_back(row.start);
    end.values.push_back(row.end);
    text.values.push_back(row.text);
  }
  // The columns must stand in the order of speech_schema, which differs from the member order of
  // SpeechRow: there text comes before the times.
  return make_batch(speech_schema(), {std::move(path), std::move(name), std::move(root), std::move(mtime),
                                      std::move(start), std::move(end), std::move(text)});
}

// What one file's transcription gave: segments, an answer without segments,
// or nothing to record because a tool could not run.
struct FileOutcome {
  std::vector<TranscriptSegment> segments;
  std::optional<std::string> error;
  // False leaves the video without rows, so the next run tries it again; true with no segments
  // leads to a marker row.
  bool record = true;
};

FileOutcome transcribe_one(const TranscribeSetup& setup, const std::string& path, unsigned threads) {
  auto audio = probe_audio_stream(path);
  // A probe that fails says nothing about the video, so the outcome is not recorded.
  if (!audio) return {{}, "ffprobe: " + audio.error(), false};
  // No audio stream is a final answer: no segments, no error, and recorded, so a silent video is
  // not probed again on each run.
  if (!*audio) return {};
  auto segments = transcribe_file(setup, path, threads);
  // Whether a failure is recorded hangs on its cause: a missing tool or a timeout leaves the video
  // pending, while a failed extraction or recognition is kept as a result.
  if (!segments) return {{}, segments.error().text, !segments.error().tool_unavailable};
  return {std::move(*segments), std::nullopt, true};
}

}  // namespace

Schema speech_schema() {
  return Schema{{text_field("path"), text_field("name"), text_field("source_root"), f64_field("mtime"),
                 f64_field("start"), f64_field("end"), text_field("text")}};
}

Result<std::optional<Table>> open_speech_table(const StoreConnection& conn) {
  return open_table_if_exists(conn, speech_table_name);
}

bool keep_segment(const TranscriptSegment& segment) {
  const std::string_view text = trim_unicode(segment.text);
  if (text.empty()) return false;
  // "[BLANK_AUDIO]" and "(music)" are dropped here, while "(door) Hello" is kept because its last
  // character is not a bracket.
  if ((text.front() == '(' && text.back() == ')') || (text.front() == '[' && text.back() == ']')) return false;
  // The loop head has no increment; next_code_point moves i on by one whole character. Text such
  // as "..." runs to the end without a hit and is dropped.
  for (std::size_t i = 0; i < text.size();)
    if (letter_or_number(next_code_point(text, i))) return true;
  return false;
}

SpeechRow make_speech_row(const SpeechFile& file, std::string text, double start, double end) {
  return SpeechRow{file.path, file.name, file.source_root, std::move(text), file.mtime, start, end};
}

bool whisper_model_present(PassServices& services) {
  // An unset model_file callback counts as no model, so callers may ask without checking it first.
  return services.model_file && services.model_file(whisper_model_id, whisper_model_file).has_value();
}

namespace {

// The library's videos and what the speech table holds of them.
struct SpeechState {
  Table speech;
  std::map<std::string, SpeechFile> videos;
  std::unordered_map<std::string, double> transcribed;  // path -> recorded mtime
};

// The library's videos and the speech table (made when missing); nothing when
// there is no library yet.
asio::awaitable<Result<std::optional<SpeechState>>> read_speech_state(PassServices& services) {
  auto connecting = services.store->connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto opening = open_library_table(conn);
  CO_TRY(std::optional<Table> library, co_await std::move(opening));
  if (!library) co_return std::optional<SpeechState>();

  auto reading_library = read_table_batches(*library, {"path", "name", "kind", "source_root", "mtime"});
  CO_TRY(auto library_batches, co_await std::move(reading_library));
  auto videos = library_videos(library_batches);

  // Opening and creating happen in one blocking job. The lambda holds its own copy of the
  // connection, and the table exists from here on, so later appends need no check.
  auto open_or_create = [conn]() -> Result<Table> {
    auto existing = TRY(open_speech_table(conn));
    if (existing) return std::move(*existing);
    return conn.store->create_table(speech_table_name, speech_schema());
  };
  CO_TRY(Table speech, co_await run_blocking(open_or_create));

  auto reading_speech = read_table_batches(speech, {"path", "mtime"});
  CO_TRY(auto speech_batches, co_await std::move(reading_speech));
  co_return std::optional<SpeechState>(SpeechState{speech, std::move(videos), transcribed_files(speech_batches)});
}

// Deletes the transcripts of videos that are gone from the library or changed since.
asio::awaitable<void> drop_stale_transcripts(PassServices& services, const SpeechState& state) {
  std::vector<std::string> stale;
  for (const auto& [path, mtime] : state.transcribed) {
    auto video = state.videos.find(path);
    // This is the same comparison that videos_to_transcribe makes, so a changed video both loses
    // its old rows and becomes pending. Were the two tests to differ, a video could end up with
    // doubled rows or with none.
    if (video == state.videos.end() || mtime_differs(video->second.mtime, mtime)) stale.push_back(path);
  }
  if (stale.empty()) co_return;
  auto deleting = [speech = state.speech, stale]() mutable { delete_keys_in_chunks(speech, "path", stale); };
  co_await run_blocking(deleting);
}

// The videos not transcribed yet (or changed since), by path in byte order.
std::vector<SpeechFile> videos_to_transcribe(const SpeechState& state) {
  std::vector<SpeechFile> pending;
  for (const auto& [path, video] : state.videos) {
    auto done = state.transcribed.find(path);
    // The transcribed map is the snapshot taken before the deletion, so a changed video is still
    // in it and is picked by its time, not by its absence.
    if (done == state.transcribed.end() || mtime_differs(video.mtime, done->second)) pending.push_back(video);
  }
  return pending;
}

// Transcribes one video and appends its rows (one empty row when nothing was
// said, so it is not tried again); a video whose outcome is not to be kept adds nothing.
asio::awaitable<Status> transcribe_and_store(PassServices& services, Table speech, const SpeechFile& file,
                                             unsigned threads) {
  const auto started = std::chrono::steady_clock::now();
  // The run loop has just confirmed the model, which also means the callback is set. Should the
  // file vanish in between, the setup holds no model and the outcome is not recorded.
  auto setup = transcribe_setup(services.model_file(whisper_model_id, whisper_model_file));
  auto transcribing = [setup = std::move(setup), path = file.path, threads]() {
    return transcribe_one(setup, path, threads);
  };
  FileOutcome outcome;
  try {
    outcome = co_await run_blocking(transcribing);
  } catch (const std::exception& e) {
    // An exception counts as an answer: the video gets a marker row and is left alone until its
    // modification time changes.
    outcome = FileOutcome{{}, std::string(e.what()), true};
  }
  if (outcome.error) log_warn(speech_log_target, "speech index: {}: {}", file.path, *outcome.error);
  // Success is returned even though nothing was stored, so one video that could not be handled
  // does not end the run.
  if (!outcome.record) co_return Status{};

  std::vector<SpeechRow> rows;
  for (auto& segment : outcome.segments)
    if (keep_segment(segment)) rows.push_back(make_speech_row(file, std::move(segment.text), segment.start, segment.end));
  log_info(speech_log_target, "speech index: {} -> {} segments in {:.1f}s", file.path, rows.size(),
           seconds_since(started));
  // This comes after the log line, so the log reports 0 segments and not the marker row.
  if (rows.empty()) rows.push_back(make_speech_row(file, "", 0, 0));

  auto appending = [speech, rows = std::move(rows)]() mutable -> Status {
    auto batch = TRY(speech_batch(rows));
    return speech.append(batch);
  };
  CO_TRY_STATUS(co_await run_blocking(appending));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> speech_pass_run(PassServices& services) {
  auto reading = read_speech_state(services);
  CO_TRY(std::optional<SpeechState> state, co_await std::move(reading));
  if (!state) co_return Status{};
  auto dropping = drop_stale_transcripts(services, *state);
  co_await std::move(dropping);
  const std::vector<SpeechFile> pending = videos_to_transcribe(*state);
  if (pending.empty()) co_return Status{};
  // Tested only after the stale rows are gone, so transcripts of removed videos disappear even on
  // a machine without the model. A missing model is no failure; the videos simply stay pending.
  if (!whisper_model_present(services)) co_return Status{};

  // A recogniser that cannot start would have every file's audio extracted for nothing.
  auto starting = [] { return check_whisper_starts(helper_command("whisper-cli")); };
  CO_TRY_STATUS(co_await run_blocking(starting));

  const std::size_t total = pending.size();
  log_info(speech_log_target, "speech index: {} videos to transcribe", total);
  // The run holds the ggml helpers' turn and its share of the cores: the
  // captions helper waits between its stretches of frames.
  const unsigned threads = helper_thread_count();
  // The least share is two threads, or one where only one is wanted. The grant is a local held
  // across the whole loop, and its own thread count, not the wanted one, goes to the recogniser.
  auto claiming = services.cpu->acquire(CpuClaim{.want = threads, .least = std::min(threads, 2u), .ggml = true});
  CpuGrant grant = co_await std::move(claiming);
  std::size_t done = 0;
  for (const auto& file : pending) {
    // Asked again for each file because a run can last long and the model may be removed
    // meanwhile; the remaining videos stay pending.
    if (!whisper_model_present(services)) break;
    // Sent before the work starts, so done counts the files already finished: three videos give 0,
    // 1 and 2, and the closing event gives 3.
    emit_speech_progress(services, done, total, file.name);
    ++done;
    auto storing = transcribe_and_store(services, state->speech, file, grant.threads());
    // Only a failed append comes back as an error here, and it ends the run; rows of earlier
    // videos are already stored.
    CO_TRY_STATUS(co_await std::move(storing));
  }

  co_await optimize_quietly(state->speech);
  emit_speech_progress(services, total, total, "");
  co_return Status{};
}

AnalysisPassDefinition speech_pass_definition() {
  return AnalysisPassDefinition{
      .pass = AnalysisPass::speech,
      .log_target = speech_log_target,
      .failure_message = "speech index pass failed: {}",
      .feeds_text_vectors = true,
      .run = speech_pass_run,
  };
}

}  // namespace tovimar
