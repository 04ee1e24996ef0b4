/*
 * Brings the stored faces in line with the library: rows of frames that are gone or changed are
 * deleted, then the pending frames are scanned and their rows appended batch by batch. FacesState
 * holds one snapshot of both tables, keyed by thumbnail, and both the deletion and the choice of
 * pending frames work from it. Deletion has to come before scanning, because it goes by thumbnail
 * and would also remove freshly appended rows. Detection, model loading and appending go through
 * run_blocking, with the coroutines putting them in order.
 */
#include "analysis/faces/faces_pass.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>
#include <unordered_map>

#include "analysis/faces/assign.hpp"
#include "analysis/faces/face_detect.hpp"
#include "analysis/faces/registry.hpp"
#include "inference/runtime_library.hpp"
#include "library/store_access.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "util/cpu_budget.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

constexpr std::string_view face_progress_event = "face-progress";

void emit_face_progress(PassServices& services, std::size_t done, std::size_t total) {
  services.emit(face_progress_event, nlohmann::json{{"done", done}, {"total", total}});
}

// thumb -> frame over the whole library table; a later row of a thumb replaces an earlier one.
std::unordered_map<std::string, FrameRow> library_frames(const std::vector<RecordBatch>& batches) {
  std::unordered_map<std::string, FrameRow> frames;
  for (const auto& batch : batches) {
    const TextColumn* path = string_column(batch, "path");
    const TextColumn* name = string_column(batch, "name");
    const TextColumn* kind = string_column(batch, "kind");
    const TextColumn* root = string_column(batch, "source_root");
    const TextColumn* thumb = string_column(batch, "thumb");
    // A batch lacking one of the text columns is skipped whole, since a FrameRow could not be
    // filled from it. mtime and t are left out of this test and read through f64_or_zero instead.
    if (!path || !name || !kind || !root || !thumb) continue;
    const F64Column* mtime = f64_column(batch, "mtime");
    const F64Column* t = f64_column(batch, "t");
    for (std::size_t r = 0; r < batch.num_rows(); ++r)
      frames[thumb->values[r]] = FrameRow{path->values[r], name->values[r],       kind->values[r],
                                          root->values[r], f64_or_zero(mtime, r), f64_or_zero(t, r),
                                          thumb->values[r]};
  }
  return frames;
}

struct ScannedFrames {
  std::unordered_map<std::string, double> mtimes;  // thumb -> recorded mtime
  std::uint64_t largest_person = 0;                // the largest person number in the table
};

// Collapses the rows to one entry per thumbnail, so a frame with three faces counts once, and the
// placeholder row of a frame without faces still marks it as scanned. The person numbers come from
// the same walk: rows with "p4", "p12" and an empty person give 12.
ScannedFrames scanned_frames(const std::vector<RecordBatch>& batches) {
  ScannedFrames out;
  for (const auto& batch : batches) {
    const TextColumn* thumb = string_column(batch, "thumb");
    if (!thumb) continue;
    const F64Column* mtime = f64_column(batch, "mtime");
    const TextColumn* person = string_column(batch, "person");
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      out.mtimes[thumb->values[r]] = f64_or_zero(mtime, r);
      if (person)
        if (auto n = person_number(person->values[r])) out.largest_person = std::max(out.largest_person, *n);
    }
  }
  return out;
}

// The worker of one batch: detection on every frame, then the assignment.
Result<std::vector<FaceRow>> scan_batch(FaceSessions& sessions, PeopleRegistry& people, const fs::path& work_dir,
                                        const fs::path& crop_dir, const std::vector<FrameRow>& batch,
                                        std::uint64_t id_floor) {
  extract_frame_images(work_dir, batch);
  std::vector<std::vector<DetectedFace>> faces;
  // One list is pushed per frame, even an empty one, so faces[i] belongs to batch[i]. A frame that
  // fails ends the batch here, before any of its faces is assigned.
  for (const auto& frame : batch) faces.push_back(TRY(detect_frame_faces(sessions, work_dir, crop_dir, frame)));
  return assign_batch(people, batch, faces, id_floor);
}

}  // namespace

std::optional<std::pair<fs::path, fs::path>> faces_model_files(PassServices& services) {
  if (!services.model_file) return std::nullopt;
  auto detector = services.model_file(faces_model_id, detector_file);
  auto recogniser = services.model_file(faces_model_id, recogniser_file);
  if (!detector || !recogniser) return std::nullopt;
  return std::pair{*detector, *recogniser};
}

void sort_frames(std::vector<FrameRow>& frames) {
  std::sort(frames.begin(), frames.end(), [](const FrameRow& a, const FrameRow& b) {
    if (a.path != b.path) return a.path < b.path;
    // NaN compares false with every number, which would make it equivalent to all times at once
    // and break the strict weak ordering std::sort requires. So NaN is settled before the times
    // are compared: with a.t NaN and b.t 3 the next test answers false, with the two swapped it
    // answers true. Two NaNs fall through to the thumbnail.
    const bool a_nan = std::isnan(a.t), b_nan = std::isnan(b.t);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.t != b.t) return a.t < b.t;
    return a.thumb < b.thumb;
  });
}

namespace {

// The library's frames and what the faces table holds of them.
struct FacesState {
  Table faces;
  std::unordered_map<std::string, FrameRow> frames;  // thumb -> frame of the library
  ScannedFrames scanned;
};

// What one run scans with.
struct FaceScanSetup {
  std::shared_ptr<FaceSessions> sessions;
  fs::path work_dir, crop_dir;
};

// The library's frames and the faces table (made when missing); nothing when
// there is no library yet.
asio::awaitable<Result<std::optional<FacesState>>> read_faces_state(PassServices& services) {
  auto connecting = services.store->connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto opening = open_library_table(conn);
  CO_TRY(std::optional<Table> library, co_await std::move(opening));
  if (!library) co_return std::optional<FacesState>();

  auto reading_library = read_table_batches(*library, {"path", "name", "kind", "source_root", "mtime", "t", "thumb"});
  CO_TRY(auto library_batches, co_await std::move(reading_library));
  auto frames = library_frames(library_batches);

  // Opening the table blocks, so this runs under run_blocking. A table made here is empty, so
  // every library frame is then pending and the largest person number is 0.
  auto open_or_create = [conn]() -> Result<Table> {
    auto existing = TRY(open_faces_table(conn));
    if (existing) return std::move(*existing);
    return conn.store->create_table(faces_table_name, faces_schema());
  };
  CO_TRY(Table faces, co_await run_blocking(open_or_create));

  auto reading_faces = read_table_batches(faces, {"thumb", "mtime", "person"});
  CO_TRY(auto face_batches, co_await std::move(reading_faces));
  co_return std::optional<FacesState>(FacesState{faces, std::move(frames), scanned_frames(face_batches)});
}

// Deletes the faces of frames that are gone from the library or changed since.
asio::awaitable<void> drop_stale_faces(const FacesState& state) {
  std::vector<std::string> stale;
  // A changed frame is handled twice: when mtime_differs tells its two times apart, its rows are
  // deleted here, and frames_to_scan picks it up again from the same snapshot.
  for (const auto& [thumb, mtime] : state.scanned.mtimes) {
    auto frame = state.frames.find(thumb);
    if (frame == state.frames.end() || mtime_differs(frame->second.mtime, mtime)) stale.push_back(thumb);
  }
  if (stale.empty()) co_return;
  auto deleting = [faces = state.faces, stale]() mutable { delete_keys_in_chunks(faces, "thumb", stale); };
  co_await run_blocking(deleting);
}

// The frames not scanned yet (or changed since), in the order they are scanned.
std::vector<FrameRow> frames_to_scan(const FacesState& state) {
  std::vector<FrameRow> pending;
  for (const auto& [thumb, frame] : state.frames) {
    auto done = state.scanned.mtimes.find(thumb);
    // The snapshot still lists the frames whose rows drop_stale_faces deleted, so being listed is
    // not enough to be skipped; the mtime has to agree too.
    if (done == state.scanned.mtimes.end() || mtime_differs(frame.mtime, done->second)) pending.push_back(frame);
  }
  // The map's iteration order is unspecified. Sorting makes the scan order repeatable and puts the
  // frames of one file next to each other, by time.
  sort_frames(pending);
  return pending;
}

// Loads the face models and makes the folders the scan writes to.
asio::awaitable<Result<FaceScanSetup>> set_up_face_scan(const std::pair<fs::path, fs::path>& models, unsigned cores) {
  locate_onnx_runtime();
  const int threads = face_session_threads(cores);
  auto loading = [models, threads] { return load_face_sessions(models.first, models.second, threads); };
  CO_TRY(std::shared_ptr<FaceSessions> sessions, co_await run_blocking(loading));

  auto cache = cache_dir();
  if (!cache) co_return fail("the cache folder could not be determined");
  FaceScanSetup setup{sessions, *cache / "faces_tmp", *cache / "faces"};
  std::error_code ec;
  fs::create_directories(setup.work_dir, ec);
  fs::create_directories(setup.crop_dir, ec);
  co_return setup;
}

// Scans the frames batch by batch, appending each batch's faces as it ends;
// answers how many faces were assigned to a person.
asio::awaitable<Result<std::size_t>> scan_and_store_faces(PassServices& services, const FaceScanSetup& setup,
                                                          Table faces, const std::vector<FrameRow>& pending,
                                                          std::uint64_t id_floor) {
  const std::size_t total = pending.size();
  std::size_t done = 0;
  std::size_t face_count = 0;
  PeopleRegistry* people = services.people;
  // With 20 pending frames the loop takes 8, 8 and 4: the last slice would end at 24 and is cut to
  // 20 by the min below, which keeps the iterator inside the vector. Progress then reads 8, 16 and
  // 20.
  for (std::size_t at = 0; at < total; at += frames_per_face_batch) {
    if (!setup.sessions) co_return fail("face models lost");
    std::vector<FrameRow> batch(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                pending.begin() + static_cast<std::ptrdiff_t>(std::min(total, at + frames_per_face_batch)));
    // The closure holds the sessions, folders and frames by value, so they last as long as the
    // work does. people is a bare pointer, so the registry lock object must outlive the run.
    auto scanning = [sessions = setup.sessions, people, work_dir = setup.work_dir, crop_dir = setup.crop_dir, batch,
                     id_floor] { return scan_batch(*sessions, *people, work_dir, crop_dir, batch, id_floor); };
    // The sessions' intra-op threads, from the processor budget, for one batch.
    const unsigned threads = static_cast<unsigned>(face_session_threads(services.cpu->cores()));
    auto claiming = services.cpu->acquire(CpuClaim{.want = threads, .least = threads});
    CpuGrant grant = co_await std::move(claiming);
    Result<std::vector<FaceRow>> rows = fail("");
    try {
      rows = co_await run_blocking(scanning);
    } catch (const std::exception& e) {
      co_return fail(e.what());
    }
    // Given back before the append, so writing to the store does not hold on to the threads.
    grant.release();
    if (!rows) co_return fail(rows.error());
    // Placeholder rows have an empty person and are not counted: 5 faces plus 6 placeholder rows
    // add 5. The count must precede the closure below, which moves the rows away.
    face_count += static_cast<std::size_t>(
        std::count_if(rows->begin(), rows->end(), [](const FaceRow& r) { return !r.person.empty(); }));

    auto appending = [faces, rows = std::move(*rows)]() mutable -> Status {
      auto record_batch = TRY(face_rows_batch(rows));
      return faces.append(record_batch);
    };
    CO_TRY_STATUS(co_await run_blocking(appending));
    // Counted only after the append succeeded, so the event reports stored frames. After a failure
    // the earlier batches stay in the table, and the next run sees their frames as scanned.
    done += batch.size();
    emit_face_progress(services, done, total);
  }
  co_return face_count;
}

}  // namespace

asio::awaitable<Status> faces_pass_run(PassServices& services) {
  const auto models = faces_model_files(services);
  // Missing models end the run as a success, with no event sent, while a missing registry lock is
  // an error.
  if (!models) co_return Status{};
  if (!services.people) co_return fail("the people registry is not available");

  auto reading = read_faces_state(services);
  CO_TRY(std::optional<FacesState> state, co_await std::move(reading));
  if (!state) co_return Status{};
  // Runs before the check for pending frames, so rows of removed frames go even when there is
  // nothing to scan.
  auto dropping = drop_stale_faces(*state);
  co_await std::move(dropping);
  const std::vector<FrameRow> pending = frames_to_scan(*state);
  if (pending.empty()) co_return Status{};

  const std::size_t total = pending.size();
  log_info(faces_log_target, "faces: {} frames to scan", total);
  emit_face_progress(services, 0, total);
  const auto started = std::chrono::steady_clock::now();
  auto setting_up = set_up_face_scan(*models, services.cpu->cores());
  CO_TRY(FaceScanSetup setup, co_await std::move(setting_up));
  // largest_person was read before the deletion, so the floor also covers numbers whose rows have
  // just been dropped.
  auto scanning = scan_and_store_faces(services, setup, state->faces, pending, state->scanned.largest_person);
  CO_TRY(std::size_t face_count, co_await std::move(scanning));

  co_await optimize_quietly(state->faces);
  emit_face_progress(services, total, total);
  log_info(faces_log_target, "faces: {}/{} frames, {} faces in {:.1f}s", total, total, face_count,
           seconds_since(started));
  co_return Status{};
}

AnalysisPassDefinition faces_pass_definition() {
  return AnalysisPassDefinition{
      .pass = AnalysisPass::faces,
      .log_target = faces_log_target,
      .failure_message = "face pass failed: {}",
      .run = faces_pass_run,
  };
}

}  // namespace tovimar
