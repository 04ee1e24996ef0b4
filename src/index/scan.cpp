/*
 * Turns a source folder into a name-sorted list of media items. scan_folder marks the folder as
 * pending, walks it into work items and lets parallel workers call ScanRun::scan_one on each;
 * results land in one slot per file, while probe entries gather in the ScanRun and go to the probe
 * cache at the end. ScanRun holds what the workers share, with separate mutexes for results,
 * checkpoints and progress, so a slow cache write does not hold up the others. The pending mark
 * moves from scan to index only after an uninterrupted run.
 */
#include "index/scan.hpp"

#include <atomic>
#include <cmath>
#include <set>
#include <chrono>
#include <mutex>

#include <tbb/parallel_for.h>

#include "log/log.hpp"
#include "library/path_hash.hpp"
#include "library/pending_imports.hpp"
#include "library/sources.hpp"
#include "media/media_kind.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "platform/folder_walk.hpp"
#include "media/probe_cache.hpp"
#include "util/process.hpp"
#include "util/quit.hpp"
#include "util/json_write.hpp"

namespace tovimar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scan_log_target = "tovimar_lib::scan";
constexpr std::uint32_t thumb_height = 320;
constexpr auto checkpoint_every = std::chrono::seconds(60);

struct WorkItem {
  fs::path path;
  std::string_view kind;
};

// Every regular media file below `folder` that is not excluded, in walk_source order.
std::vector<WorkItem> walk_source(const fs::path& folder, const std::set<std::string>& excluded) {
  std::vector<WorkItem> out;
  walk_folder(
      folder, [](const fs::path&) { return true; },
      [&](const fs::path& p) {
        auto kind = media_kind(p);
        if (kind && !excluded.contains(p.string())) out.push_back({p, *kind});
      });
  return out;
}

std::string item_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || lossy_utf8(name) != name) return "未命名";
  return name;
}

// Shared by the parallel workers of one scan.
class ScanRun {
 public:
  ScanRun(ProbeCache& probes, ProbeMap prior, std::size_t total, fs::path thumbs, const ScanProgress& progress)
      : probes_(probes), prior_(std::move(prior)), total_(total), thumbs_(std::move(thumbs)), progress_(progress),
        last_checkpoint_(std::chrono::steady_clock::now()) {}

  // Called by several workers at once, one file each. Answers nothing for a file without usable
  // dimensions; both ways out pass through finish_one, so such files still count towards the
  // total.
  std::optional<MediaItem> scan_one(const WorkItem& work) {
    std::string path_text = lossy_utf8(work.path.string());
    std::error_code ec;
    std::uint64_t size = fs::file_size(work.path, ec);
    // On an error file_size answers the largest possible value, so it is set back to 0.
    if (ec) size = 0;
    double mtime = file_mtime_secs(work.path);

    std::uint32_t w = 0, h = 0;
    std::optional<double> dur;
    bool hit = false;
    // A cached entry serves only if size and modification time both still match; otherwise the
    // file is probed again.
    if (auto it = prior_.find(path_text); it != prior_.end() && it->second.matches(size, mtime)) {
      w = it->second.w, h = it->second.h, dur = it->second.dur;
      hit = true;
    } else {
      probed_.fetch_add(1);
      if (auto p = probe_media(work.path)) w = p->width, h = p->height, dur = p->duration;
    }
    // Leaves before the entry is stored, so a failed probe is not recorded as a result, and it
    // keeps the ratio below from dividing by zero.
    if (w == 0 || h == 0) {
      finish_one();
      return std::nullopt;
    }
    ProbeEntry entry{mtime, size, w, h, dur};
    {
      // Cache hits are stored as well, since scan_folder hands this map to the cache as the
      // folder's result, not just the new probes.
      std::lock_guard l(result_m_);
      result_[path_text] = entry;
    }
    if (!hit) checkpoint(path_text, entry);

    MediaItem item;
    item.id = path_hash(path_text);
    item.thumb = (thumbs_ / (item.id + ".jpg")).string();
    std::optional<double> at;
    // The thumbnail comes from the middle of a clip: a duration of 10 s gives 5 s. Without a
    // finite, non-negative duration no time is passed.
    if (dur && std::isfinite(*dur) && *dur >= 0) at = *dur / 2;
    ensure_thumbnail(work.path, work.kind, item.thumb, at, thumb_height);
    finish_one();

    item.path = path_text;
    item.name = item_name(work.path);
    item.kind = std::string(work.kind);
    item.dur = dur;
    item.w = w;
    item.h = h;
    item.size = human_size(size);
    item.format = media_format(work.path);
    item.ratio = static_cast<double>(w) / static_cast<double>(h);
    return item;
  }

  // Takes no lock and empties the map, so call it once, after the parallel loop has ended.
  ProbeMap take_result() { return std::move(result_); }
  std::size_t probed() const { return probed_.load(); }

 private:
  // Newly probed entries reach the shared cache (and its file) at least once a
  // minute, so a long scan that is cut short keeps most of its work.
  void checkpoint(const std::string& path, const ProbeEntry& entry) {
    std::vector<std::pair<std::string, ProbeEntry>> taken;
    {
      std::lock_guard l(checkpoint_m_);
      pending_.emplace_back(path, entry);
      auto now = std::chrono::steady_clock::now();
      if (now - last_checkpoint_ < checkpoint_every) return;
      // The batch is swapped out under the lock and merged after it is released, so other workers
      // can go on adding entries during the merge. Entries still pending at the end need no last
      // flush: the final update in scan_folder covers them.
      taken.swap(pending_);
      last_checkpoint_ = now;
    }
    probes_.merge(taken);
  }

  void finish_one() {
    std::size_t done = done_.fetch_add(1) + 1;
    // Reports every eighth file and the last one: with 20 files that is 8, 16 and 20.
    if (done % 8 != 0 && done != total_) return;
    // Workers finish out of order; only a new maximum is reported.
    std::lock_guard l(progress_m_);
    // If the worker with 16 gets the lock before the one with 8, the 8 is dropped. The callback
    // runs under this lock, so calls do not overlap, but they come from worker threads.
    if (done <= reported_) return;
    reported_ = done;
    if (progress_) progress_(done, total_);
  }

  ProbeCache& probes_;
  // Constant after construction, which is why the workers may search it without a lock.
  const ProbeMap prior_;
  const std::size_t total_;
  const fs::path thumbs_;
  // Only a reference: the callback must outlive the run.
  const ScanProgress& progress_;
  std::atomic<std::size_t> done_{0}, probed_{0};
  std::mutex result_m_;
  ProbeMap result_;
  std::mutex checkpoint_m_;
  std::vector<std::pair<std::string, ProbeEntry>> pending_;
  std::chrono::steady_clock::time_point last_checkpoint_;
  std::mutex progress_m_;
  std::size_t reported_ = 0;
};

}  // namespace

// Units are steps of 1024: 5,242,880 bytes give "5.0 MB" and 1,073,741,824 give "1.0 GB". Anything
// below 1 MB is shown in whole KB, so 1500 bytes give "1 KB" and 100 bytes "0 KB".
std::string human_size(std::uint64_t bytes) {
  double b = static_cast<double>(bytes);
  double mb = b / (1024.0 * 1024.0);
  if (mb >= 1024) return fmt::format("{:.1f} GB", mb / 1024);
  if (mb >= 1) return fmt::format("{:.1f} MB", mb);
  return fmt::format("{:.0f} KB", b / 1024);
}

std::string write_media_items_json(const MediaItem& item) {
  return JsonObjectWriter()
      .text("id", item.id)
      .text("path", item.path)
      .text("name", item.name)
      .text("kind", item.kind)
      .optional_f64("dur", item.dur)
      .integer("w", item.w)
      .integer("h", item.h)
      .text("size", item.size)
      .text("format", item.format)
      .f64("ratio", item.ratio)
      .text("thumb", item.thumb)
      .done();
}

Result<std::vector<MediaItem>> scan_folder(ProbeCache& probes, const fs::path& folder, const ScanProgress& progress) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(fmt::format("不是有效目录: {}", folder.string()));
  const std::string folder_text = folder.string();
  // Set before the work starts, so any failure or quit from here on leaves the folder marked as
  // still to be scanned.
  set_pending_import(folder_text, PendingStage::scan);

  auto cache = cache_dir();
  if (!cache) return fail("cannot determine the cache folder");
  fs::path thumbs = *cache / "thumbs";
  fs::create_directories(thumbs, ec);
  if (ec) return fail(ec.message());

  auto work = walk_source(folder, load_excluded());
  if (quit_requested()) return fail(quit_stop_message);
  ScanRun run(probes, probes.under(folder), work.size(), thumbs, progress);

  auto started = std::chrono::steady_clock::now();
  // Each worker writes only the slot of its own index, so the vector needs no lock and keeps the
  // walk order whatever order the files finish in.
  std::vector<std::optional<MediaItem>> slots(work.size());
  tbb::parallel_for(std::size_t{0}, work.size(), [&](std::size_t i) {
    // After a quit request the loop still runs through the remaining indices, but leaves their
    // slots empty.
    if (!quit_requested()) slots[i] = run.scan_one(work[i]);
  });
  probes.update(folder, run.take_result());
  // A scan cut short by the quit keeps what it probed and its pending mark: the
  // next start takes it up again.
  if (quit_requested()) return fail(quit_stop_message);
  set_pending_import(folder_text, PendingStage::index);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log_info(scan_log_target, "scan: {} files under {}, {} probed, {:.1f}s", work.size(), folder_text, run.probed(), secs);

  std::vector<MediaItem> items;
  for (auto& s : slots)
    if (s) items.push_back(std::move(*s));
  // Stable, so files of the same name from different subfolders stay in walk order.
  std::stable_sort(items.begin(), items.end(), [](const MediaItem& a, const MediaItem& b) { return a.name < b.name; });
  // An empty folder has no worker to report anything, so this is its only progress call, with 0 of
  // 0.
  if (progress) progress(work.size(), work.size());
  return items;
}

void emit_scan_progress(const EventSink& emit, std::size_t done, std::size_t total) {
  emit("scan-progress", nlohmann::json{{"done", done}, {"total", total}});
}

// Capturing `emit` by reference is enough, because the scan is over before this call returns.
Result<std::vector<MediaItem>> scan_folder(const EventSink& emit, ProbeCache& probes, const fs::path& folder) {
  return scan_folder(probes, folder,
                     [&emit](std::size_t done, std::size_t total) { emit_scan_progress(emit, done, total); });
}

}  // namespace tovimar
