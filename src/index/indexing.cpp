#include "index/indexing.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "embedder/embedder.hpp"
#include "embedder/unicode_text.hpp"
#include "library/library_table.hpp"
#include "library/model.hpp"
#include "library/pass_frames.hpp"
#include "library/path_hash.hpp"
#include "library/pending_imports.hpp"
#include "library/sources.hpp"
#include "library/store_access.hpp"
#include "index/index_memo.hpp"
#include "media/clip_reader.hpp"
#include "media/frame_times.hpp"
#include "media/media_kind.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "platform/folder_walk.hpp"
#include "media/probe_cache.hpp"
#include "library/settings.hpp"
#include "util/async_mutex.hpp"
#include "util/blocking.hpp"
#include "util/cpu_budget.hpp"
#include "util/parallel.hpp"
#include "util/process.hpp"
#include "index/watch.hpp"

namespace tovimar {

namespace {

constexpr std::string_view indexing_log_target = "tovimar_lib::index::indexing";
constexpr double mtime_tolerance = 0.5;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct ListedFile {
  fs::path path;
  std::string text;  // the path as stored (invalid UTF-8 replaced)
  std::string kind;
  double mtime = 0;
};

struct PlannedFile {
  fs::path path;
  std::string text;
  std::string kind;
  std::optional<double> dur;
  std::size_t planned = 0;
  double mtime = 0;
};

// The last path component when it is valid UTF-8, else nothing.
std::optional<std::string> utf8_file_name(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || !valid_utf8(name)) return std::nullopt;
  return name;
}

std::string frame_image_name(const std::string& key, std::size_t position) {
  return fmt::format("{}_{:03}.jpg", key, position);
}

std::optional<double> file_duration(ProbeCache& probes, const ListedFile& f) {
  std::error_code ec;
  const auto size = fs::file_size(f.path, ec);
  if (auto entry = probes.find(f.text); entry && entry->matches(ec ? 0 : size, f.mtime)) return entry->dur;
  if (f.kind != "clip") return std::nullopt;
  // Inside the program where it gives ffprobe's answer: no process to start.
  if (auto read = read_clip_duration(f.path)) return *read;
  auto probe = probe_media(f.path);
  return probe ? probe->duration : std::nullopt;
}

// The frame times of a file to embed, with its frame images made.
struct PreparedFile {
  std::vector<double> times;
  double seconds = 0;
  std::exception_ptr error;
};

// Makes files ready (frame times and frame images) ahead of the embedding loop,
// on a few threads. Stills start in the order of the plan, at most `window`
// files beyond the one taken; clips start in the order of the plan too, at most
// `clips` at once and only the first `clips` clips after the one taken, whatever
// lies between: so at most that many clips beyond the file being embedded have
// their frames made.
class PrepareAhead {
 public:
  template <class IsClip, class Work>
  PrepareAhead(std::size_t n, unsigned threads, std::size_t window, std::size_t clips, IsClip is_clip, Work work)
      : window_(window), clips_(std::max<std::size_t>(1, clips)), done_(n) {
    for (std::size_t i = 0; i < n; ++i) (is_clip(i) ? clip_files_ : still_files_).push_back(i);
    for (unsigned t = 0; t < std::min<std::size_t>(threads, n); ++t)
      threads_.emplace_back([this, work] { run(work); });
  }
  PrepareAhead(const PrepareAhead&) = delete;
  PrepareAhead& operator=(const PrepareAhead&) = delete;
  // Files not started yet are not made; the ones under way finish first.
  ~PrepareAhead() {
    {
      std::lock_guard g(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    threads_.clear();
  }

  // Waits for file i (taken in order) and hands its result over.
  PreparedFile take(std::size_t i) {
    std::unique_lock lock(mutex_);
    taken_ = i;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_[i].has_value(); });
    PreparedFile out = std::move(*done_[i]);
    done_[i].reset();
    if (out.error) std::rethrow_exception(out.error);
    return out;
  }

 private:
  bool all_started() const { return next_still_ >= still_files_.size() && next_clip_ >= clip_files_.size(); }

  // The file to start now, if any may: the earlier of the next still and the next clip.
  std::optional<std::size_t> next_file() const {
    std::optional<std::size_t> pick;
    if (next_still_ < still_files_.size() && still_files_[next_still_] < taken_ + window_)
      pick = still_files_[next_still_];
    if (next_clip_ < clip_files_.size() && clips_running_ < clips_) {
      // Clips up to and including the one taken, then `clips_` more.
      const auto upto = static_cast<std::size_t>(
          std::upper_bound(clip_files_.begin(), clip_files_.end(), taken_) - clip_files_.begin());
      if (next_clip_ < upto + clips_ && (!pick || clip_files_[next_clip_] < *pick)) pick = clip_files_[next_clip_];
    }
    return pick;
  }

  template <class Work>
  void run(const Work& work) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || all_started() || next_file(); });
      if (stop_ || all_started()) return;
      const std::size_t j = *next_file();
      const bool clip = next_clip_ < clip_files_.size() && clip_files_[next_clip_] == j;
      if (clip) {
        ++next_clip_;
        ++clips_running_;
      } else {
        ++next_still_;
      }
      lock.unlock();
      PreparedFile result;
      try {
        result = work(j);
      } catch (...) {
        result.error = std::current_exception();
      }
      lock.lock();
      done_[j] = std::move(result);
      if (clip) --clips_running_;
      changed_.notify_all();
    }
  }

  const std::size_t window_;
  const std::size_t clips_;
  std::vector<std::size_t> clip_files_, still_files_;  // indices into the plan, in order
  std::vector<std::optional<PreparedFile>> done_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_clip_ = 0, next_still_ = 0;  // positions in the lists above
  std::size_t taken_ = 0;
  std::size_t clips_running_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the state above goes
};

// Frame times of the file, and its frame images (with the passes' larger copies
// when `pass_frames`). A scene-detected clip is read inside the program in one
// decode that gives its cuts and its frames; a longer clip's frames are read by
// seeks inside the program, a few stretches of the clip at once. A file the clip
// reader does not take on has its frames extracted by a few ffmpeg runs at once,
// each writing two of them with one decoder thread per frame: a seek decodes
// only a few frames, a run for two spares the start of a run per frame, and two
// decoders per run hold no more memory than one with many threads. A frame
// neither could write is tried again by a run of its own.
PreparedFile prepare_file(const PlannedFile& file, const fs::path& frames, unsigned threads, bool pass_frames) {
  const auto started = Clock::now();
  PreparedFile out;
  const std::string key = path_hash(file.text);
  auto images = [&](std::size_t i, double) {
    const fs::path image = frames / frame_image_name(key, i);
    std::vector<FrameImage> wanted{{frame_image_height, image}};
    if (pass_frames) wanted.push_back({pass_frame_height, pass_frame_image(image)});
    return wanted;
  };
  if (file.kind != "clip") {
    out.times = frame_times(file.path, file.kind, file.dur);
    ensure_thumbnails(file.path, file.kind, images(0, 0.0), std::nullopt);
    out.seconds = seconds_since(started);
    return out;
  }
  const bool scene_detected = file.dur && *file.dur > 0 && *file.dur <= scene_detection_max_duration;
  std::optional<std::vector<double>> read;
  if (scene_detected) read = read_clip_times_and_frames(file.path, *file.dur, images, threads);
  if (read) {
    out.times = std::move(*read);
  } else {
    out.times = scene_detected ? times_from_cuts(scene_cuts(file.path, *file.dur, scene_parts(*file.dur)), *file.dur)
                               : frame_times(file.path, file.kind, file.dur);
  }
  const std::size_t n = out.times.size();
  std::vector<FrameImages> all;
  for (std::size_t i = 0; i < n; ++i) all.push_back(FrameImages{out.times[i], images(i, out.times[i])});
  if (!read && !read_clip_frames(file.path, all, threads)) {
    constexpr std::size_t frames_per_run = 2;
    for (const auto& image : all.front().images) {
      for_each_parallel((n + frames_per_run - 1) / frames_per_run, threads, [&](std::size_t run) {
        std::vector<FrameRequest> requests;
        for (std::size_t i = run * frames_per_run; i < std::min(n, (run + 1) * frames_per_run); ++i)
          for (const auto& other : all[i].images)
            if (other.height == image.height) requests.push_back(FrameRequest{all[i].time, other.output});
        make_thumbnails(file.path, requests, image.height, 1);
      });
    }
  }
  for_each_parallel(n, threads, [&](std::size_t i) {
    for (const auto& image : all[i].images)
      ensure_thumbnail(file.path, file.kind, image.output, out.times[i], image.height, 1);
  });
  out.seconds = seconds_since(started);
  return out;
}

// The stored rows to compare the listing with: those of the folder's files,
// under any source (a file stored under another source counts as stored), and
// those of this source. When every listed path starts with the folder's prefix
// only those rows are read, and what was read is kept in the memo for the next
// run while the table stays as it was.
Result<std::shared_ptr<const StoredFiles>> stored_files_for(const Table& table, const std::string& folder,
                                                            const fs::path& root, const std::vector<ListedFile>& listed,
                                                            IndexMemo* memo) {
  const std::string prefix = lossy_utf8((root / "").string());
  const bool all_under_prefix =
      std::all_of(listed.begin(), listed.end(), [&](const ListedFile& f) { return f.text.starts_with(prefix); });
  if (!all_under_prefix) memo = nullptr;
  const TableMark mark = TRY(table_mark(table));
  if (memo)
    if (auto kept = memo->stored_files(mark, folder)) return kept;

  auto files = std::make_shared<StoredFiles>();
  // Takes the rows in; answers how many belong to this source.
  auto take_rows = [&](const std::vector<RecordBatch>& batches, bool mtimes_wanted) {
    std::uint64_t here = 0;
    for (const auto& b : batches) {
      const auto* paths = string_column(b, "path");
      const auto* roots = string_column(b, "source_root");
      if (!paths || !roots) continue;
      const auto* mtimes = f64_column(b, "mtime");
      for (std::size_t i = 0; i < paths->size(); ++i) {
        if (mtimes_wanted)
          files->mtimes.try_emplace(paths->values[i], mtimes && !mtimes->is_null(i) ? mtimes->values[i] : 0.0);
        if (roots->values[i] == folder) {
          files->here.insert(paths->values[i]);
          ++here;
        }
      }
    }
    return here;
  };
  if (all_under_prefix) {
    const auto under_prefix = take_rows(
        TRY(table.query(Query{{"path", "mtime", "source_root"}, where_starts_with("path", prefix), {}, {}})), true);
    // Rows of this source outside the folder's prefix (stored under another spelling of it).
    const Filter here = where_eq("source_root", folder);
    if (TRY(table.count(here)) != under_prefix)
      take_rows(TRY(table.query(Query{{"path", "source_root"}, here, {}, {}})), false);
  } else {
    take_rows(TRY(table.read_all({"path", "mtime", "source_root"})), true);
  }
  // Kept only when no write came between the mark and the read.
  if (memo && TRY(table_mark(table)).same_as(mark)) memo->keep_stored_files(mark, folder, files);
  return std::shared_ptr<const StoredFiles>(std::move(files));
}

// The table's size, from the memo while the table is as it was when it was counted.
Result<IndexCounts> table_counts(const Table& table, IndexMemo* memo) {
  const TableMark mark = TRY(table_mark(table));
  if (memo)
    if (auto kept = memo->counts(mark)) return *kept;
  IndexCounts counts;
  counts.frames = TRY(table.count());
  counts.videos = TRY(table.count_distinct("path"));
  if (memo && TRY(table_mark(table)).same_as(mark)) memo->keep_counts(mark, counts);
  return counts;
}

// The table to fill: the existing one when its vectors come from the current
// model, else a fresh one. The other source folders are then marked for indexing
// again, since their rows go with the old table.
Result<Table> prepare_table(const StoreConnection& conn, const std::string& folder, std::uint32_t dim) {
  Store& store = *conn.store;
  const std::string model_id = load_settings().model_id;
  auto existing = TRY(open_table_if_exists(conn, library_table_name));
  if (existing) {
    auto schema = TRY(existing->schema());
    auto stored_model = TRY(library_model_id(store));
    if (vector_column_dim(schema) == dim && (!stored_model || *stored_model == model_id)) {
      if (!stored_model) (void)record_library_model_id(store, model_id);
      return *existing;
    }
    log_info(indexing_log_target, "index: library was built with {} ({} values); rebuilding for {} ({} values)",
             stored_model.value_or("another model"), vector_column_dim(schema).value_or(0), model_id, dim);
    if (auto dropped = store.drop_table(library_table_name); !dropped)
      log_warn(indexing_log_target, "index: dropping the old library failed: {}", dropped.error());
    for (const auto& source : load_sources())
      if (source != folder) set_pending_import(source, PendingStage::index);
  }
  TRY_STATUS(record_library_model_id(store, model_id));
  return store.create_table(library_table_name, library_schema(dim));
}

}  // namespace

void remove_frame_images(const fs::path& frames, const std::string& key) {
  std::error_code ec;
  for (std::size_t i = 0; i < max_frames_per_file; ++i) {
    const fs::path image = frames / frame_image_name(key, i);
    fs::remove(image, ec);
    fs::remove(pass_frame_image(image), ec);
  }
}

namespace {

void send_index_progress(const EventSink& emit, std::string_view run_id, std::uint64_t done, std::uint64_t total,
                         std::string_view file, bool last) {
  nlohmann::json payload{{"done", done}, {"total", total}, {"file", file}};
  if (last) payload["last"] = true;
  if (!run_id.empty()) payload["run_id"] = run_id;
  emit("index-progress", payload);
}

}  // namespace

void emit_index_progress(const EventSink& emit, std::string_view run_id, std::uint64_t done, std::uint64_t total,
                         std::string_view file) {
  send_index_progress(emit, run_id, done, total, file, false);
}

void emit_index_finished(const EventSink& emit, std::string_view run_id, std::uint64_t total) {
  send_index_progress(emit, run_id, total, total, index_finished_file, true);
}

namespace {

// One indexing run: what its steps hand on to each other.
struct IndexRun {
  const IndexServices& services;
  const std::string& folder;
  std::string_view run_id;
  fs::path root;
  std::shared_ptr<Embedder> embedder;
  std::uint32_t dim = 0;
  fs::path frames;
  StoreConnection conn;
  Table table;
  Schema schema;
  std::vector<ListedFile> listed{};
  std::shared_ptr<const StoredFiles> stored{};
  std::vector<std::string> to_delete{};
  std::unordered_set<std::string> changed{};
  std::unordered_set<std::string> undeletable{};  // a file whose old rows stay is not indexed again this run
  std::vector<PlannedFile> planned{};
  std::size_t failed = 0;
  std::uint64_t frames_total = 0;
  bool pass_frames = false;  // the passes' larger frame images are written too

  void progress(std::uint64_t done, std::uint64_t total, std::string_view file) const {
    emit_index_progress(services.emit, run_id, done, total, file);
  }
};

// The folder checked, the model loaded, the frames folder and the table ready.
Result<IndexRun> open_run(const IndexServices& services, const std::string& folder, std::string_view run_id) {
  const fs::path root(folder);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(fmt::format("不是有效目录: {}", folder));
  emit_index_progress(services.emit, run_id, 0, 0, "");

  auto embed_started = Clock::now();
  auto embedder = TRY(ensure_embedder(*services.embedder));
  log_info(indexing_log_target, "index: embedder ready in {:.1f}s", seconds_since(embed_started));
  const auto dim = static_cast<std::uint32_t>(embedder->config.embed_dim);

  auto cache = cache_dir();
  if (!cache) return fail("cannot determine the cache folder");
  const fs::path frames = *cache / "frames";
  fs::create_directories(frames, ec);

  auto conn = TRY(services.store->connect_blocking());
  Table table = TRY(prepare_table(conn, folder, dim));
  const Schema schema = TRY(table.schema());
  IndexRun run{services, folder, run_id, root, std::move(embedder), dim, frames, std::move(conn),
               std::move(table), schema};
  run.pass_frames = services.pass_frames_wanted && services.pass_frames_wanted();
  return run;
}

// The folder's media files, the excluded ones left out.
void list_media_files(IndexRun& run) {
  const auto excluded = load_excluded();
  walk_folder_with_mtimes(
      run.root, [](const fs::path&) { return true; },
      [&](const fs::path& p, double mtime) {
        auto kind = media_kind(p);
        if (!kind) return;
        std::string text = lossy_utf8(p.string());
        if (excluded.contains(text)) return;
        run.listed.push_back(ListedFile{p, std::move(text), std::string(*kind), mtime});
      });
  log_info(indexing_log_target, "index: {} media files under {}", run.listed.size(), run.folder);
}

// The rows of files gone from the folder or changed since they were indexed
// are deleted, a changed file's frame images with them.
Status drop_gone_and_changed_rows(IndexRun& run) {
  run.stored = TRY(stored_files_for(run.table, run.folder, run.root, run.listed, run.services.memo));
  const auto& stored = run.stored->mtimes;
  std::unordered_set<std::string> listed_texts;
  for (const auto& f : run.listed) listed_texts.insert(f.text);
  for (const auto& p : run.stored->here)
    if (!listed_texts.contains(p)) run.to_delete.push_back(p);
  for (const auto& f : run.listed) {
    auto it = stored.find(f.text);
    if (it != stored.end() && std::abs(it->second - f.mtime) > mtime_tolerance && run.changed.insert(f.text).second)
      run.to_delete.push_back(f.text);
  }
  const auto& to_delete = run.to_delete;
  for (std::size_t at = 0; at < to_delete.size(); at += library_delete_group) {
    std::vector<std::string> group(to_delete.begin() + at,
                                   to_delete.begin() + std::min(to_delete.size(), at + library_delete_group));
    if (auto deleted = run.table.delete_rows(where_in("path", group)); !deleted) {
      log_warn(indexing_log_target, "index: deleting the rows of {} files failed: {}", group.size(), deleted.error());
      run.undeletable.insert(group.begin(), group.end());
      continue;
    }
    for (const auto& p : group)
      if (run.changed.contains(p)) remove_frame_images(run.frames, path_hash(p));
  }
  return {};
}

// The files to embed and their frame counts: durations are probed on a few
// threads, the progress events go out in the order of the files.
void plan_files(IndexRun& run) {
  const auto& stored = run.stored->mtimes;
  std::vector<const ListedFile*> to_plan;
  for (const auto& f : run.listed) {
    if (stored.contains(f.text) && !run.changed.contains(f.text)) continue;
    if (run.undeletable.contains(f.text)) {
      log_warn(indexing_log_target, "index: {} skipped: its earlier rows could not be deleted", f.text);
      ++run.failed;
      continue;
    }
    to_plan.push_back(&f);
  }
  std::vector<std::optional<double>> durations(to_plan.size());
  for_each_parallel(to_plan.size(), media_runs_at_once(), [&](std::size_t i) {
    const auto probe_started = Clock::now();
    durations[i] = file_duration(*run.services.probes, *to_plan[i]);
    if (double secs = seconds_since(probe_started); secs > 5.0)
      log_warn(indexing_log_target, "index: ffprobe took {:.1f}s for {}", secs, to_plan[i]->text);
  });
  for (std::size_t i = 0; i < to_plan.size(); ++i) {
    const ListedFile& f = *to_plan[i];
    run.progress(0, 0, utf8_file_name(f.path).value_or(""));
    const std::size_t n = sample_times(f.kind, durations[i]).size();
    run.frames_total += n;
    run.planned.push_back(PlannedFile{f.path, f.text, f.kind, durations[i], n, f.mtime});
  }
  log_info(indexing_log_target, "index: {} files to embed (~{} frames), {} unchanged, {} removed or changed",
           run.planned.size(), run.frames_total, run.listed.size() - run.planned.size() - run.failed,
           run.to_delete.size());
  run.progress(0, run.frames_total, "");
}

// The vectors of some frame images (of one file or of several), in one model
// run: an image that cannot be read fails alone, and when the run fails each
// image is tried again on its own.
std::vector<Result<Vector>> embed_frames(Embedder& embedder, CpuBudget& cpu, const std::vector<fs::path>& images) {
  std::vector<Result<Vector>> vectors;
  std::vector<float> pixels;
  std::vector<std::size_t> loaded;  // the images whose pixels are in `pixels`, in order
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto px = load_frame_image(embedder, images[i]);
    if (!px) {
      vectors.emplace_back(std::unexpected(std::move(px.error())));
      continue;
    }
    vectors.emplace_back(Vector{});
    loaded.push_back(i);
    pixels.insert(pixels.end(), px->begin(), px->end());
  }
  if (loaded.empty()) return vectors;
  auto together = embed_image(embedder, cpu, std::move(pixels), loaded.size());
  if (together && together->size() == loaded.size()) {
    for (std::size_t k = 0; k < loaded.size(); ++k) vectors[loaded[k]] = std::move((*together)[k]);
  } else {
    for (std::size_t i : loaded) vectors[i] = embed_image_file(embedder, images[i]);
  }
  return vectors;
}

// A file taken from the preparation, with its frames' vectors when they were
// embedded together with those of the stills after it.
struct TakenFile {
  PreparedFile ready;
  std::exception_ptr error;  // what preparing it threw, rethrown in its turn
  std::optional<std::vector<Result<Vector>>> vectors;
};

// Every planned file embedded and appended to the table; the next files are
// made ready while one is embedded. A clip's frames go to the image tower in
// batches of image_batch; stills that follow one another in the plan go in
// such batches together, a batch of stills before their rows and events,
// which come out in the order of the plan as one file at a time would give them.
Status embed_planned_files(IndexRun& run) {
  const auto& planned = run.planned;
  const fs::path& frames = run.frames;
  std::uint64_t frames_done = 0;
  std::vector<LibraryRow> pending;
  const std::size_t batch_size = std::max<std::size_t>(1, run.embedder->image_batch);
  auto append_pending = [&]() -> Status {
    auto batch = TRY(build_library_batch(run.schema, pending, run.dim));
    TRY_STATUS(run.table.append(batch));
    pending.clear();
    return {};
  };
  std::optional<PrepareAhead> ahead;
  // Stills are made ready up to two batches ahead, so the next batch is ready
  // while one is embedded.
  if (!planned.empty())
    ahead.emplace(
        planned.size(), media_runs_at_once(), std::max<std::size_t>(8, 2 * batch_size),
        std::max(1u, media_runs_at_once() / 2),
        [&](std::size_t i) { return planned[i].kind == "clip"; },
        [&planned, &frames, pass_frames = run.pass_frames](std::size_t i) {
          return prepare_file(planned[i], frames, media_runs_at_once(), pass_frames);
        });
  std::error_code ec;
  // The images the frames [at, end) of a file are embedded from: a frame whose
  // image was not made is read from the file itself.
  auto frame_inputs = [&](const PlannedFile& file, const std::string& key, std::size_t at, std::size_t end) {
    std::vector<fs::path> images;
    for (std::size_t i = at; i < end; ++i) {
      const fs::path out = frames / frame_image_name(key, i);
      images.push_back(fs::exists(out, ec) ? out : file.path);
    }
    return images;
  };
  // The files [group_first, group_first + group.size()) taken: a clip alone, or
  // up to batch_size stills in a row with their frames embedded together.
  std::vector<TakenFile> group;
  std::size_t group_first = 0;
  auto take_group = [&](std::size_t first) {
    group.clear();
    group_first = first;
    const bool stills = planned[first].kind != "clip";
    const std::size_t last = stills ? std::min(planned.size(), first + batch_size) : first + 1;
    for (std::size_t j = first; j < last && (j == first || planned[j].kind != "clip"); ++j) {
      TakenFile& taken = group.emplace_back();
      try {
        taken.ready = ahead->take(j);
      } catch (...) {
        taken.error = std::current_exception();
        break;
      }
    }
    if (!stills) return;
    std::vector<fs::path> images;
    for (std::size_t k = 0; k < group.size() && !group[k].error; ++k) {
      const PlannedFile& file = planned[first + k];
      const auto inputs = frame_inputs(file, path_hash(file.text), 0, group[k].ready.times.size());
      images.insert(images.end(), inputs.begin(), inputs.end());
    }
    std::vector<Result<Vector>> vectors;
    for (std::size_t at = 0; at < images.size(); at += batch_size) {
      auto part = embed_frames(*run.embedder, *run.services.cpu,
                               std::vector<fs::path>(images.begin() + static_cast<std::ptrdiff_t>(at),
                                                     images.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(images.size(), at + batch_size))));
      std::move(part.begin(), part.end(), std::back_inserter(vectors));
    }
    auto next = vectors.begin();
    for (std::size_t k = 0; k < group.size() && !group[k].error; ++k) {
      const auto n = static_cast<std::ptrdiff_t>(group[k].ready.times.size());
      group[k].vectors.emplace(std::make_move_iterator(next), std::make_move_iterator(next + n));
      next += n;
    }
  };
  for (std::size_t index = 0; index < planned.size(); ++index) {
    const PlannedFile& file = planned[index];
    const std::string key = path_hash(file.text);
    const std::string name = utf8_file_name(file.path).value_or("未命名");
    if (index >= group_first + group.size()) take_group(index);
    TakenFile& taken = group[index - group_first];
    run.progress(frames_done, run.frames_total, name);
    if (taken.error) std::rethrow_exception(taken.error);
    const PreparedFile& ready = taken.ready;
    const auto& times = ready.times;
    run.frames_total =
        run.frames_total + times.size() >= file.planned ? run.frames_total + times.size() - file.planned : 0;
    log_info(indexing_log_target, "index: {} ({}, dur={:.1f}s) -> {} frames, made ready in {:.1f}s", file.text, file.kind,
             file.dur.value_or(0), times.size(), ready.seconds);

    for (std::size_t at = 0; at < times.size(); at += batch_size) {
      const std::size_t end = std::min(times.size(), at + batch_size);
      std::vector<Result<Vector>> vectors;
      if (taken.vectors)
        vectors.assign(std::make_move_iterator(taken.vectors->begin() + static_cast<std::ptrdiff_t>(at)),
                       std::make_move_iterator(taken.vectors->begin() + static_cast<std::ptrdiff_t>(end)));
      else
        vectors = embed_frames(*run.embedder, *run.services.cpu, frame_inputs(file, key, at, end));
      for (std::size_t i = at; i < end; ++i) {
        auto& v = vectors[i - at];
        if (!v) {
          log_warn(indexing_log_target, "embed failed for {}: {}", file.text, v.error());
        } else {
          pending.push_back(LibraryRow{key, file.text, name, file.kind, times[i], file.dur,
                                       (frames / frame_image_name(key, i)).string(), run.folder, file.mtime,
                                       std::move(*v)});
        }
        ++frames_done;
        if (frames_done % 4 == 0 || frames_done == run.frames_total)
          run.progress(frames_done, run.frames_total, name);
      }
    }
    if (pending.size() >= library_append_rows) TRY_STATUS(append_pending());
  }
  if (!pending.empty()) TRY_STATUS(append_pending());
  return {};
}

// The folder recorded as a source, the table's counts, its vector index (kept
// when the run changed nothing), the analysis passes started, the last event.
Result<IndexCounts> finish_run(IndexRun& run) {
  const IndexServices& services = run.services;
  if (auto sources = load_sources(); std::find(sources.begin(), sources.end(), run.folder) == sources.end())
    if (auto added = add_source_folder(run.folder); !added)
      log_warn(indexing_log_target, "index: sources.json not written: {}", added.error());
  services.watch->sync();

  const IndexCounts counts = TRY(table_counts(run.table, services.memo));
  const std::shared_ptr<Table> kept = services.store->kept_library_table();
  const bool index_kept = run.to_delete.empty() && run.planned.empty() && kept && kept->id() == run.table.id() &&
                          kept->has_vector_index();
  if (counts.frames >= vector_index_min_rows && !index_kept)
    if (auto built = run.table.create_vector_index("vector"); !built)
      log_warn(indexing_log_target, "index: vector index not built: {}", built.error());
  if (!index_kept) services.store->keep_library_table(run.table);  // the index lives as long as a handle does
  if (services.start_passes) services.start_passes();
  emit_index_finished(run.services.emit, run.run_id, run.frames_total);
  return counts;
}

}  // namespace

Result<IndexCounts> run_index_pipeline_blocking(const IndexServices& services, const std::string& folder,
                                                std::string_view run_id) {
  IndexRun run = TRY(open_run(services, folder, run_id));
  list_media_files(run);
  TRY_STATUS(drop_gone_and_changed_rows(run));
  plan_files(run);
  TRY_STATUS(embed_planned_files(run));
  return finish_run(run);
}

asio::awaitable<Result<IndexCounts>> run_index_pipeline(IndexServices services, std::string folder,
                                                        std::string run_id) {
  auto work = [&services, &folder, &run_id] { return run_index_pipeline_blocking(services, folder, run_id); };
  auto result = co_await run_blocking(work);
  co_return result;
}

asio::awaitable<Result<IndexCounts>> index_folder(IndexServices services, std::string folder, std::string run_id) {
  const auto started = Clock::now();
  log_info(indexing_log_target, "index start: {}", folder);
  AsyncLock lock = co_await services.index_lock->lock();
  set_pending_import(folder, PendingStage::index);
  auto running = run_index_pipeline(services, folder, std::move(run_id));
  auto result = co_await std::move(running);
  if (result) {
    clear_pending_import(folder);
    log_info(indexing_log_target, "index done in {:.1f}s: {} videos, {} frames", seconds_since(started), result->videos,
             result->frames);
  } else {
    log_error(indexing_log_target, "index failed after {:.1f}s: {}", seconds_since(started), result.error());
  }
  lock.release();
  co_return result;
}

}  // namespace tovimar
