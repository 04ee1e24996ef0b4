#include "analysis/captions/captions_pass.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "analysis/frame_text.hpp"
#include "analysis/passes.hpp"
#include "library/store_access.hpp"
#include "log/log.hpp"
#include "media/tools.hpp"
#include "util/blocking.hpp"
#include "util/cpu_budget.hpp"
#include "util/json_records.hpp"
#include "util/start_failure.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr std::string_view progress_event = "caption-progress";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
// Helpers in a row that stop after their ready line without answering a
// single frame: the helper itself is broken, not one frame; the rest waits.
constexpr int silent_helpers_limit = 3;

void emit_caption_progress(PassServices& services, std::size_t done, std::size_t total) {
  services.emit(progress_event, nlohmann::json{{"done", done}, {"total", total}});
}

// The helper trims each input line of these bytes and echoes the trimmed path.
std::string_view helper_trimmed(std::string_view path) {
  constexpr std::string_view blank = " \t\n\r";
  const auto first = path.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return path.substr(first, path.find_last_not_of(blank) - first + 1);
}

std::string clean_caption(std::string text) {
  while (text.ends_with(replacement_character)) text.resize(text.size() - replacement_character.size());
  text.resize(trim_end_unicode(text).size());
  return text;
}

// One run's frames and the helpers that answer them. Blocking: the helper runs
// and the rows are written on the calling thread.
class CaptionSession {
 public:
  CaptionSession(PassServices& services, Table table, std::vector<PendingFrame> frames)
      : services_(services), table_(std::move(table)), frames_(std::move(frames)), answered_(frames_.size(), false) {
    // Two thumbnails that differ only in edge blanks get one answer: the second waits for a later run.
    for (std::size_t i = 0; i < frames_.size(); ++i)
      if (!pending_.emplace(helper_trimmed(frames_[i].thumb), i).second) answered_[i] = true;
  }

  // Starts helpers until every frame is answered, a helper cannot get ready, or
  // a write fails (which fails the run).
  Status run(const CaptionModelFiles& files, const CaptionLimits& limits) {
    int silent_helpers = 0;
    CpuBudget& budget = *services_.cpu;
    const unsigned threads = limits.threads.value_or(helper_thread_count());
    while (!pending_.empty()) {
      ready_ = false;
      describing_.reset();
      const std::size_t done_before = done_;
      // Each helper takes a stretch of the frames under the ggml helpers' turn,
      // so the other helper program gets its turn between stretches.
      CpuGrant grant = budget.acquire_blocking(CpuClaim{.want = threads, .least = std::min(threads, 2u), .ggml = true});
      const ProcessCommand command = caption_command(files, limits.threads.value_or(grant.threads()));
      ProcessOptions options;
      options.stdin_data = pending_input(std::max<std::size_t>(1, limits.frames_per_helper));
      options.silence_timeout = limits.answer_timeout;
      options.keep_stdout = false;
      options.keep_stderr = false;
      options.on_stdout_line = [this](std::string_view line) { return take_line(line); };
      options.on_stderr_line = [this](std::string_view line) {
        take_note(line);
        return true;
      };
      auto ran = run_process(command, options);
      if (!ran) return fail(fmt::format("tovimar-caption failed to start: {}", start_failure_reason(ran.error())));
      if (failure_) return fail(*failure_);
      if (pending_.empty()) break;
      if (stretch_answered()) {
        silent_helpers = 0;
        continue;
      }
      const std::string how = fmt::format("tovimar-caption {}", ran->status_text());
      if (!ready_) {
        log_warn(captions_log_target, "captions: {} before it was ready; {} frames wait for the next run", how,
                 pending_.size());
        break;
      }
      silent_helpers = done_ == done_before ? silent_helpers + 1 : 0;

      // The frame it was working on when it stopped is the one that failed:
      // the one it was reading when it said so, else the first unanswered.
      const auto reading = describing_ ? pending_.find(*describing_) : pending_.end();
      const std::size_t culprit = reading != pending_.end() ? reading->second : first_unanswered();
      log_warn(captions_log_target, "captions: {}: {}", frames_[culprit].thumb, how);
      pending_.erase(std::string(helper_trimmed(frames_[culprit].thumb)));
      TRY_STATUS(record(culprit, ""));
      if (silent_helpers >= silent_helpers_limit && !pending_.empty()) {
        log_warn(captions_log_target, "captions: tovimar-caption stopped {} times without an answer; {} frames wait",
                 silent_helpers, pending_.size());
        break;
      }
    }
    return write_batch();
  }

  std::size_t done() const { return done_; }

 private:
  // The paths of the next `most` unanswered frames.
  std::string pending_input(std::size_t most) {
    std::string input;
    stretch_.clear();
    for (std::size_t i = 0; i < frames_.size() && stretch_.size() < most; ++i)
      if (!answered_[i]) {
        input.append(frames_[i].thumb).push_back('\n');
        stretch_.push_back(i);
      }
    return input;
  }

  // Whether the helper answered every frame it was given.
  bool stretch_answered() const {
    for (std::size_t i : stretch_)
      if (!answered_[i]) return false;
    return true;
  }

  std::size_t first_unanswered() {
    while (answered_[next_unanswered_]) ++next_unanswered_;
    return next_unanswered_;
  }

  // One line of the helper's output; false stops the helper.
  bool take_line(std::string_view bytes) {
    if (failure_) return false;
    auto line = parse_tool_line(bytes);
    if (!line) return true;
    if (line->ready) {
      ready_ = true;
      return true;
    }
    auto it = pending_.find(line->path);
    if (it == pending_.end()) return true;
    ready_ = true;
    const std::size_t index = it->second;
    pending_.erase(it);
    if (line->error) log_warn(captions_log_target, "captions: {}: {}", line->path, *line->error);
    auto recorded = record(index, line->text.value_or(""));
    if (!recorded) failure_ = recorded.error();
    return !failure_;
  }

  // A line of the helper's standard error: {"describing": path} while it reads
  // a frame and evaluates its prompt, {"described": path} once that is done.
  void take_note(std::string_view bytes) {
    if (!bytes.starts_with("{\"describ")) return;
    auto value = parse_json_text(lossy_utf8(bytes));
    if (!value || !value->is_object() || value->size() != 1) return;
    if (auto it = value->find("describing"); it != value->end() && it->is_string())
      describing_ = it->get<std::string>();
    else if (auto done = value->find("described"); done != value->end() && done->is_string())
      if (describing_ == done->get<std::string>()) describing_.reset();
  }

  // The frame's row joins the batch; a full batch, or the last frame, is written.
  Status record(std::size_t index, std::string text) {
    answered_[index] = true;
    batch_.push_back(frame_text_row(frames_[index], std::move(text)));
    ++done_;
    if (batch_.size() >= caption_rows_per_write || pending_.empty()) TRY_STATUS(write_batch());
    emit_caption_progress(services_, done_, frames_.size());
    return {};
  }

  Status write_batch() {
    if (batch_.empty()) return {};
    TRY_STATUS(write_frame_texts(table_, batch_));
    return {};
  }

  PassServices& services_;
  Table table_;
  std::vector<PendingFrame> frames_;
  std::vector<bool> answered_;
  std::vector<std::size_t> stretch_;  // the frames given to the current helper
  std::size_t next_unanswered_ = 0;
  std::unordered_map<std::string, std::size_t> pending_;  // trimmed thumb -> frame
  std::vector<FrameTextRow> batch_;
  std::size_t done_ = 0;
  bool ready_ = false;
  std::optional<std::string> describing_;  // the frame the helper is reading, by its note
  std::optional<std::string> failure_;
};

struct PreparedRun {
  Table captions;
  FramesWithoutText pending;
};

}  // namespace

std::optional<CaptionModelFiles> caption_model_files(PassServices& services) {
  if (!services.model_file) return std::nullopt;
  auto model = services.model_file(caption_model_id, "model.gguf");
  auto mmproj = services.model_file(caption_model_id, "mmproj.gguf");
  if (!model || !mmproj) return std::nullopt;
  return CaptionModelFiles{std::move(*model), std::move(*mmproj)};
}

Result<std::optional<Table>> open_captions_table(const StoreConnection& conn) {
  return open_table_if_exists(conn, captions_table_name);
}

std::optional<ToolLine> parse_tool_line(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  auto value = parse_json_text(trim_end_unicode(text), /*reject_duplicates=*/true);
  if (!value) return std::nullopt;
  RecordReader reader(*value, "ToolLine", {"ready", "path", "text", "error"});
  if (!reader.check()) return std::nullopt;
  auto ready = reader.with_default<bool>("ready", false);
  auto path = reader.with_default<std::string>("path", "");
  auto caption = reader.required<std::optional<std::string>>("text");
  auto error = reader.required<std::optional<std::string>>("error");
  if (!ready || !path || !caption || !error) return std::nullopt;
  ToolLine line{*ready, std::move(*path), std::move(*caption), std::move(*error)};
  if (line.text) line.text = clean_caption(std::move(*line.text));
  return line;
}

ProcessCommand caption_command(const CaptionModelFiles& files, unsigned threads, unsigned sequences) {
  ProcessCommand command = helper_command("tovimar-caption");
  command.args = {"-m", files.model.string(), "--mmproj", files.mmproj.string(), "-p", std::string(caption_prompt),
                  "-n", "48", "--temp", "0", "-c", "4096", "-t", std::to_string(threads),
                  "-np", std::to_string(sequences)};
  command.drop_env_prefixes = {"LLAMA_ARG_"};
  return command;
}

asio::awaitable<Status> captions_pass_run(PassServices& services, CaptionLimits limits) {
  const auto files = caption_model_files(services);
  if (!files) co_return Status{};
  auto connecting = services.store->connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto opening = open_library_table(conn);
  CO_TRY(std::optional<Table> library, co_await std::move(opening));
  if (!library) co_return Status{};

  auto preparing = [conn, library = *library]() -> Result<PreparedRun> {
    auto existing = TRY(open_captions_table(conn));
    Table captions = existing ? *existing : TRY(conn.store->create_table(captions_table_name, frame_text_schema()));
    auto pending = TRY(frames_without_text(library, captions));
    return PreparedRun{std::move(captions), std::move(pending)};
  };
  CO_TRY(PreparedRun prepared, co_await run_blocking(preparing));
  if (prepared.pending.frames.empty()) co_return Status{};

  const std::size_t total = prepared.pending.frames.size();
  log_info(captions_log_target, "captions: {} frames to describe", total);
  emit_caption_progress(services, 0, total);
  const auto started = std::chrono::steady_clock::now();

  auto captioning = [&services, table = prepared.captions, frames = std::move(prepared.pending.frames),
                     files = *files, limits]() mutable -> Result<std::size_t> {
    CaptionSession session(services, std::move(table), std::move(frames));
    TRY_STATUS(session.run(files, limits));
    return session.done();
  };
  CO_TRY(std::size_t done, co_await run_blocking(captioning));

  co_await optimize_quietly(prepared.captions);
  emit_caption_progress(services, total, total);
  log_info(captions_log_target, "captions: {}/{} frames in {:.1f}s", done, total, seconds_since(started));
  co_return Status{};
}

AnalysisPassDefinition captions_pass_definition() {
  return AnalysisPassDefinition{
      .pass = AnalysisPass::captions,
      .log_target = captions_log_target,
      .failure_message = "caption pass failed: {}",
      .feeds_text_vectors = true,
      .run = [](PassServices& s) { return captions_pass_run(s); },
      .on_failure = [](PassServices& s) { emit_caption_progress(s, 0, 0); },
  };
}

}  // namespace tovimar
