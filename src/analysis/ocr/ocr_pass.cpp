/*
 * Gives the library frames that have no stored text a row in the frame-text table. ocr_pass_run
 * collects the pending frames and takes them chunk by chunk: it waits for processor threads, reads
 * the chunk on the blocking pool through read_frame_texts, writes the rows, then reports progress.
 * The loaded models travel with the work: they are moved into each blocking closure and handed
 * back with its rows, so one side owns them at a time. A run that fails midway keeps the chunks
 * already written.
 */
#include "analysis/ocr/ocr_pass.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include "embedder/image_prep.hpp"
#include "inference/runtime_library.hpp"
#include "library/store_access.hpp"
#include "log/log.hpp"
#include "util/blocking.hpp"
#include "util/cpu_budget.hpp"
#include "util/parallel.hpp"

namespace tovimar {

namespace {

void emit_ocr_progress(PassServices& services, std::size_t done, std::size_t total) {
  services.emit(ocr_progress_event, nlohmann::json{{"done", done}, {"total", total}});
}

std::string failure_text(const std::exception& e) { return fmt::format("blocking task failed: {}", e.what()); }

}  // namespace

// An empty std::function throws when called, so services without a model lookup count as having no
// models.
std::optional<OcrModelFiles> ocr_model_files(PassServices& services) {
  if (!services.model_file) return std::nullopt;
  auto det = services.model_file(ocr_model_id, "det.onnx");
  auto rec = services.model_file(ocr_model_id, "rec.onnx");
  if (!det || !rec) return std::nullopt;
  return OcrModelFiles{*det, *rec};
}

Result<std::optional<Table>> open_ocr_table(const StoreConnection& conn) {
  return open_table_if_exists(conn, ocr_table_name);
}

// The separator depends on what has been collected, not on the position: {"A", "B"} gives "A · B",
// and empty lines at the front add nothing, so {"", "A"} gives "A".
std::string join_frame_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += " \u00B7 ";
    out += line;
  }
  return out;
}

namespace {

// Both failures still produce a row, so the chunk keeps one row per frame. A thumbnail that cannot
// be decoded passes without a log line; a failed reading is logged.
FrameTextRow read_frame_text(OcrModels& models, const PendingFrame& frame) {
  auto image = decode_rgb_image(frame.thumb);
  if (!image) return frame_text_row(frame, "");
  // The models are loaded, so a reading that fails here would fail the same
  // way next time: the frame is done, with no text.
  auto lines = ocr_engine(models, *image);
  if (!lines) {
    log_warn(ocr_log_target, "ocr: {}: {}", frame.thumb, lines.error());
    return frame_text_row(frame, "");
  }
  return frame_text_row(frame, join_frame_lines(*lines));
}

}  // namespace

std::vector<FrameTextRow> read_frame_texts(OcrReaders& readers, const std::vector<PendingFrame>& frames) {
  std::vector<FrameTextRow> rows(frames.size());
  if (readers.empty()) return rows;
  // Each worker holds one reader at a time (its sessions serve one caller).
  std::mutex free_mutex;
  // Borrowed pointers used as a stack; `readers` keeps the ownership and must not change until the
  // loop is over.
  std::vector<OcrModels*> free;
  for (auto& r : readers) free.push_back(r.get());
  // free.back() needs a non-empty list. That holds while no more callbacks run at once than there
  // are readers, which is why the reader count is passed as the parallelism.
  for_each_parallel(frames.size(), static_cast<unsigned>(readers.size()), [&](std::size_t i) {
    OcrModels* models = nullptr;
    {
      // The lock covers only the hand-over, so the slow reading below runs side by side.
      std::lock_guard l(free_mutex);
      models = free.back();
      free.pop_back();
    }
    // Needs no lock: the vector already has its full size and each index writes its own element,
    // which also keeps the rows in frame order.
    rows[i] = read_frame_text(*models, frames[i]);
    std::lock_guard l(free_mutex);
    free.push_back(models);
  });
  return rows;
}

asio::awaitable<Status> ocr_pass_run(PassServices& services) {
  auto files = ocr_model_files(services);
  // Absent models are a normal end, not a failure, so register_pass logs no warning for them.
  if (!files) co_return Status{};

  auto connecting = services.store->connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto opening = open_library_table(conn);
  CO_TRY(std::optional<Table> library, co_await std::move(opening));
  if (!library) co_return Status{};

  // Holds its own copy of the connection while it runs on the blocking pool. The first run with a
  // library table creates the text table.
  auto open_or_create = [conn]() -> Result<Table> {
    auto existing = TRY(open_ocr_table(conn));
    if (existing) return std::move(*existing);
    return conn.store->create_table(ocr_table_name, frame_text_schema());
  };
  CO_TRY(Table ocr, co_await run_blocking(open_or_create));

  auto finding = [library = *library, ocr]() mutable { return frames_without_text(library, ocr); };
  CO_TRY(FramesWithoutText pending, co_await run_blocking(finding));

  const std::size_t total = pending.frames.size();
  // Leaves before the first event and before any model is loaded, so a run without work stays
  // silent and cheap.
  if (total == 0) co_return Status{};
  log_info(ocr_log_target, "ocr: {} frames to read", total);
  emit_ocr_progress(services, 0, total);
  const auto started = std::chrono::steady_clock::now();

  locate_onnx_runtime();
  // Loads readers until there are `wanted` (at least one; a failure to load the
  // first fails the run, a later one leaves fewer readers).
  auto loading = [files = *files](OcrReaders readers, std::size_t wanted) -> Result<OcrReaders> {
    while (readers.size() < std::max<std::size_t>(wanted, 1)) {
      auto models = load_ocr_models(files.detector, files.recognizer);
      if (!models) {
        if (readers.empty()) return fail(models.error());
        log_warn(ocr_log_target, "ocr: another set of models did not load: {}", models.error());
        break;
      }
      readers.push_back(std::make_unique<OcrModels>(std::move(*models)));
    }
    return readers;
  };
  OcrReaders readers;
  {
    // The first set is loaded ahead of the loop, so unusable models fail the run before processor
    // threads are claimed or a row is written.
    auto load_first = [&loading, readers = std::move(readers)]() mutable { return loading(std::move(readers), 1); };
    Result<OcrReaders> loaded = fail("");
    // An exception from the blocking task becomes an error status here, so it is reported like any
    // other failed run.
    try {
      loaded = co_await run_blocking(load_first);
    } catch (const std::exception& e) {
      co_return fail(failure_text(e));
    }
    if (!loaded) co_return fail(loaded.error());
    readers = std::move(*loaded);
  }

  CpuBudget& budget = *services.cpu;
  std::size_t done = 0, with_text = 0;
  // With 70 frames and 32 per chunk the ranges are 0 to 32, 32 to 64 and 64 to 70.
  for (std::size_t at = 0; at < total; at += ocr_frames_per_chunk) {
    if (readers.empty()) co_return fail("ocr models lost");
    const std::size_t end = std::min(total, at + ocr_frames_per_chunk);
    std::vector<PendingFrame> chunk(pending.frames.begin() + static_cast<std::ptrdiff_t>(at),
                                    pending.frames.begin() + static_cast<std::ptrdiff_t>(end));
    // Asks for every core but settles for the threads of one session. Claiming per chunk gives the
    // threads back between chunks, so other work gets a turn.
    auto claiming = budget.acquire(CpuClaim{.want = budget.cores(), .least = ocr_session_threads});
    CpuGrant grant = co_await std::move(claiming);
    // One reader per session's worth of granted threads, at least one and no more than there are
    // frames. With 8 threads granted and 2 per session that is 4 readers, but 3 for a last chunk
    // of 3 frames.
    const std::size_t wanted =
        std::min<std::size_t>(std::max(1u, grant.threads() / ocr_session_threads), chunk.size());
    // The closure owns the readers while it runs and returns them beside the rows; `readers` out
    // here is moved-from until the answer is unpacked.
    auto reading = [&loading, readers = std::move(readers), chunk = std::move(chunk), wanted]() mutable {
      auto more = loading(std::move(readers), wanted);
      // Only the first set can fail to load, and it is already loaded.
      OcrReaders ready = more ? std::move(*more) : OcrReaders{};
      std::vector<FrameTextRow> rows = read_frame_texts(ready, chunk);
      return std::make_pair(std::move(ready), std::move(rows));
    };
    std::vector<FrameTextRow> rows;
    try {
      auto answer = co_await run_blocking(reading);
      readers = std::move(answer.first);
      rows = std::move(answer.second);
    } catch (const std::exception& e) {
      co_return fail(failure_text(e));
    }
    // Reading is over, so the threads go back before the table write, which does not need them.
    grant.release();
    done += rows.size();
    for (const auto& row : rows)
      if (!row.text.empty()) ++with_text;

    // The rows are written before the progress event, so `done` counts only frames whose text is
    // stored.
    auto writing = [ocr, rows = std::move(rows)]() mutable { return write_frame_texts(ocr, rows); };
    CO_TRY_STATUS(co_await run_blocking(writing));
    emit_ocr_progress(services, done, total);
  }
  // Frees the models before the table is optimised, which can take a while and does not use them.
  readers.clear();

  co_await optimize_quietly(ocr);
  emit_ocr_progress(services, total, total);
  log_info(ocr_log_target, "ocr: {}/{} frames, {} with text, in {:.1f}s", done, total, with_text,
           seconds_since(started));
  co_return Status{};
}

// register_pass uses failure_message as a runtime format string with one argument, the error text,
// so it may hold only one placeholder.
AnalysisPassDefinition ocr_pass_definition() {
  return AnalysisPassDefinition{
      .pass = AnalysisPass::ocr,
      .log_target = ocr_log_target,
      .failure_message = "ocr pass failed: {}",
      .run = ocr_pass_run,
  };
}

// `download` is taken by value so that it lives in the coroutine frame while the download is
// suspended.
asio::awaitable<void> fetch_ocr_model(std::function<asio::awaitable<Status>()> download) {
  log_info(ocr_log_target, "ocr: downloading {}", ocr_model_id);
  auto downloading = download();
  Status outcome = co_await std::move(downloading);
  if (!outcome)
    log_warn(ocr_log_target, "ocr: model download failed (will retry next launch): {}", outcome.error());
}

}  // namespace tovimar
