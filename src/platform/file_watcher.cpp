/*
 * Builds a recursive watch out of inotify's per-folder ones: adding a root walks its tree and
 * watches each folder, and `dirs` maps a descriptor back to its path and the roots it serves. A
 * thread started by `create` polls for events, translates a buffer of them under the lock, then
 * passes the results to the handler. `watch` and `unwatch` change the same maps under that lock,
 * and destruction wakes and joins the thread before closing the descriptors.
 */
#include "platform/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/folder_walk.hpp"
#include "util/paths.hpp"

namespace tovimar {

namespace {

// IN_ONLYDIR makes adding a watch fail on anything but a folder; IN_EXCL_UNLINK silences files
// that were unlinked but are still held open.
constexpr std::uint32_t change_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

struct FileWatcher::Impl {
  struct Dir {
    fs::path path;
    std::set<std::string> roots;  // the watched roots this folder belongs to
  };

  WatchHandler handler;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;

  // Guards `dirs` and `roots`, which the watcher thread shares with callers of `watch` and
  // `unwatch`.
  std::mutex m;
  std::map<int, Dir> dirs;       // by watch descriptor
  std::set<std::string> roots;

  ~Impl() {
    // Without a thread, `create` failed part-way. Otherwise the write makes `poll` return, and the
    // join must come before the closes so that `run` cannot use a closed descriptor.
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches `dir` and every folder below it for `root`; the files found on the way
  // are collected into `found` (they may have been made before the watch began).
  // The caller holds `m`.
  Status add_tree(const std::string& root, const fs::path& dir, bool follow_link, std::vector<fs::path>* found) {
    Status top = {};
    bool at_top = true;
    walk_folder(
        dir,
        [&](const fs::path& d) {
          // Only a root given to `watch` may be a link; below it, a folder replaced by a link
          // after being listed is refused.
          std::uint32_t mask = change_mask | (at_top && follow_link ? 0 : IN_DONT_FOLLOW);
          int wd = ::inotify_add_watch(inotify_fd, d.c_str(), mask);
          if (wd < 0 && at_top) top = fail(fmt::format("cannot watch {}: {}", d.string(), std::strerror(errno)));
          at_top = false;
          if (wd < 0) return false;  // a folder that vanished meanwhile is passed over
          // inotify returns the same descriptor for a folder it already watches, so overlapping
          // roots share one entry and add their names to its set.
          auto& entry = dirs[wd];
          entry.path = d;  // a folder moved within the tree keeps its descriptor under its new path
          entry.roots.insert(root);
          return true;
        },
        [&](const fs::path& f) {
          if (found) found->push_back(f);
        });
    return top;
  }

  void drop_watch(int wd) {
    ::inotify_rm_watch(inotify_fd, wd);
    dirs.erase(wd);
  }

  // Forgets the watches of a folder that left its place (moved away); if it moved
  // within a watched tree, its arrival adds them again.
  void drop_subtree(const fs::path& dir) {
    // Collected first, because `drop_watch` erases from the map being looped over.
    std::vector<int> gone;
    for (const auto& [wd, d] : dirs)
      if (!roots.contains(d.path.string()) && path_is_under(d.path, dir)) gone.push_back(wd);
    for (int wd : gone) drop_watch(wd);
  }

  std::vector<WatchResult> handle(const inotify_event& ev) {
    std::vector<WatchResult> out;
    // An overflow event carries descriptor -1, so it has to be handled before the lookup, which
    // would discard it.
    if (ev.mask & IN_Q_OVERFLOW) {
      WatchEvent rescan{WatchEventKind::rescan, {}};
      for (const auto& r : roots) rescan.paths.emplace_back(r);
      out.emplace_back(std::move(rescan));
      return out;
    }
    // Events queued before a watch was dropped can still arrive; they find no entry and are
    // ignored.
    auto it = dirs.find(ev.wd);
    if (it == dirs.end()) return out;
    // The kernel has already removed this watch, so only the entry is left to erase.
    if (ev.mask & IN_IGNORED) {
      dirs.erase(it);
      return out;
    }
    // Copied, because `drop_subtree` and `add_tree` below may change or erase entries in `dirs`.
    const fs::path dir = it->second.path;
    const auto dir_roots = it->second.roots;
    fs::path path = ev.len > 0 && ev.name[0] ? dir / ev.name : dir;

    WatchEventKind kind = WatchEventKind::modify;
    if (ev.mask & IN_CREATE)
      kind = WatchEventKind::create;
    else if (ev.mask & (IN_DELETE | IN_DELETE_SELF))
      kind = WatchEventKind::remove;
    else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF))
      kind = WatchEventKind::rename;
    else if (ev.mask & IN_ATTRIB)
      kind = WatchEventKind::metadata;
    // IN_MOVE_SELF and IN_DELETE_SELF repeat what the parent folder reports, except for a root.
    if ((ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) && !roots.contains(dir.string())) return out;
    out.emplace_back(WatchEvent{kind, {path}});

    // A folder that arrives may already have contents, which the parent's watch does not report,
    // so its tree is walked and the files found are reported as created.
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & IN_MOVED_FROM) drop_subtree(path);
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        std::vector<fs::path> found;
        for (const auto& root : dir_roots) (void)add_tree(root, path, false, &found);
        // The walk runs once per root, so two overlapping roots find each file twice; the set
        // reports it once.
        std::set<fs::path> unique(found.begin(), found.end());
        for (const auto& f : unique) out.emplace_back(WatchEvent{WatchEventKind::create, {f}});
      }
    }
    return out;
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        handler(std::unexpected(fmt::format("watcher poll: {}", std::strerror(errno))));
        return;
      }
      // Checked before the inotify descriptor, so stopping wins over events still waiting.
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      ssize_t len = ::read(inotify_fd, buf, sizeof buf);
      if (len < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        handler(std::unexpected(fmt::format("watcher read: {}", std::strerror(errno))));
        continue;
      }
      std::vector<WatchResult> results;
      {
        std::lock_guard l(m);
        for (ssize_t off = 0; off < len;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          auto r = handle(*ev);
          std::move(r.begin(), r.end(), std::back_inserter(results));
          // Records vary in length: a 16-byte header with `len` 32 moves the offset by 48, as
          // `len` includes the name's padding.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      // The handler runs without the lock so it may call back into the watcher.
      for (auto& r : results) handler(std::move(r));
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::~FileWatcher() = default;

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(WatchHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return fail(fmt::format("inotify: {}", std::strerror(errno)));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

Status FileWatcher::watch(const fs::path& root) {
  std::lock_guard l(impl_->m);
  const std::string key = root.string();
  if (impl_->roots.contains(key)) return {};
  TRY_STATUS(impl_->add_tree(key, root, true, nullptr));
  impl_->roots.insert(key);
  return {};
}

Status FileWatcher::unwatch(const fs::path& root) {
  std::lock_guard l(impl_->m);
  const std::string key = root.string();
  if (!impl_->roots.erase(key)) return fail(fmt::format("not watched: {}", key));
  std::vector<int> unused;
  // A folder under both /a and /a/b keeps its watch when /a goes, since its set still holds /a/b.
  for (auto& [wd, d] : impl_->dirs)
    if (d.roots.erase(key) && d.roots.empty()) unused.push_back(wd);
  for (int wd : unused) impl_->drop_watch(wd);
  return {};
}

}  // namespace tovimar
