/*
 * Downloads a model's files one after another, resuming partial ones and renaming each into place
 * once its digest matches. download_model_files registers the id, hands download_blocking to
 * run_blocking, and there a FileDownload handles each catalogue file. The files share one running
 * byte count, so progress events cover the whole model, and one cancel flag, which
 * ModelDownloads::cancel sets from outside. The id is unregistered on every way out, and
 * model_ready is called after that, on success alone.
 */
#include "inference/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "inference/catalog.hpp"
#include "net/http_client.hpp"
#include "inference/model_files.hpp"
#include "inference/source.hpp"
#include "util/blocking.hpp"
#include "util/sha256.hpp"

namespace tovimar {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

std::optional<std::uint64_t> size_on_disk(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// write may take fewer bytes than asked, so the loop drops what was written and goes on with the
// rest. A call interrupted by a signal is repeated.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Holds references to the caller's variables, so it must not outlive the statement that creates
// and runs it. done_ counts the bytes of finished files: after a 100-byte file, 20 bytes into a
// 50-byte one are reported as 120 of 150.
class FileDownload {
 public:
  FileDownload(const EventSink& emit, const std::string& id, const fs::path& dir, const std::string& base,
               const ModelFileEntry& file, std::uint64_t total, std::uint64_t& done, const Flag& cancel)
      : emit_(emit), id_(id), base_(base), file_(file), total_(total), done_(done), cancel_(cancel),
        final_(dir / file.name), part_(dir / (file.name + ".part")) {}

  Status run() {
    if (cancel_->load()) return fail(std::string(download_cancelled));
    // A missing file gives no size and so never matches. Size alone is compared here; the digest
    // was checked before the rename that gives a file this name.
    if (size_on_disk(final_) == file_.size) {
      done_ += file_.size;
      emit("downloading", done_);
      return {};
    }
    // A `.part` that turns out to hold a whole but wrong file is dropped and fetched once more from 0.
    for (bool may_restart = true;; may_restart = false) {
      std::uint64_t offset = size_on_disk(part_).value_or(0);
      // An empty `.part` does not count as whole, so a catalogue file of size 0 still goes through
      // fetch.
      bool whole = offset > 0 && offset >= file_.size;
      if (!whole) {
        auto fetched = fetch(offset);
        if (!fetched) return fail(fetched.error());
        whole = *fetched;
      }
      emit("verifying", done_ + file_.size);
      auto digest = sha256_file_hex(part_);
      if (!digest) return fail(digest.error());
      if (*digest == file_.sha256) {
        std::error_code ec;
        fs::rename(part_, final_, ec);
        if (ec) return fail(ec.message());
        done_ += file_.size;
        return {};
      }
      std::error_code ignored;
      fs::remove(part_, ignored);
      // The second attempt is for remains that were already whole before this run, or that the
      // server called whole. Bytes that fetch has just completed fail at once, but the `.part` is
      // gone by then, so the next download starts from 0.
      if (!(whole && may_restart))
        return fail(fmt::format("{} 校验失败（文件损坏，请重试）", file_.name));
    }
  }

 private:
  // Streams the file into the `.part` from `offset` on. True when the server says the
  // range starts at or past the end (the `.part` already holds the whole file).
  Result<bool> fetch(std::uint64_t offset) {
    HttpGetOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.stall_timeout = std::chrono::seconds(60);
    if (offset > 0) options.headers.push_back(fmt::format("Range: bytes={}-", offset));

    int fd = -1;
    bool opened = false;
    bool cancelled = false;
    std::optional<std::string> write_error;
    auto open_part = [&](long status) -> bool {
      // Only a 206 continues at the requested offset. Any other success status carries the file
      // from its start, so the old bytes are truncated and the count returns to 0; appending would
      // put a second copy behind them.
      bool append = status == 206 && offset > 0;
      if (!append) offset = 0;
      fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
      if (fd < 0) write_error = std::strerror(errno);
      opened = fd >= 0;
      return opened;
    };
    auto on_chunk = [&](long status, std::string_view chunk) -> bool {
      if (status < 200 || status > 299) return false;  // the status decides below; the body is not kept
      if (cancel_->load()) {
        cancelled = true;
        return false;
      }
      // The file is opened on the first accepted chunk, so an error answer leaves the existing
      // `.part` untouched.
      if (fd < 0 && !open_part(status)) return false;
      // Never take more than the catalogue size: the digest then decides.
      std::uint64_t room = file_.size > offset ? file_.size - offset : 0;
      std::string_view kept = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size())));
      if (auto w = write_all(fd, kept); !w) {
        write_error = w.error();
        return false;
      }
      offset += kept.size();
      emit("downloading", done_ + offset);
      return kept.size() == chunk.size();
    };

    auto answer = http_get(model_file_url(base_, id_, file_.name), options, on_chunk);
    auto close_part = [&]() -> Status {
      // Write errors can surface as late as close, so its result is kept and reported unless an
      // earlier write error already explains the failure.
      if (fd >= 0 && ::close(fd) != 0 && !write_error) return fail(std::strerror(errno));
      fd = -1;
      return {};
    };
    auto closed = close_part();
    // Causes noted by the callback come first, because a transfer it stopped may also look like a
    // failed or odd answer.
    if (cancelled) return fail(std::string(download_cancelled));
    if (write_error) return fail(*write_error);
    if (!answer) return fail(answer.error());
    // The `.part` was not opened for this status, so it goes to the digest check as it was.
    if (answer->status == 416 && offset > 0) return true;
    if (answer->status < 200 || answer->status > 299)
      return fail(fmt::format("下载失败 {} ({})", file_.name, answer->status_text()));
    if (!closed) return fail(closed.error());
    // An empty body still leaves the file in its place.
    if (!opened) {
      if (!open_part(answer->status)) return fail(*write_error);
      TRY_STATUS(close_part());
    }
    return false;
  }

  void emit(std::string_view stage, std::uint64_t downloaded) {
    emit_model_download(emit_, id_, file_.name, downloaded, total_, stage);
  }

  const EventSink& emit_;
  const std::string& id_;
  const std::string& base_;
  const ModelFileEntry& file_;
  std::uint64_t total_;
  std::uint64_t& done_;
  const Flag& cancel_;
  fs::path final_;
  fs::path part_;
};

Status download_blocking(const DownloadServices& services, const std::string& id, const fs::path& dir,
                         const Flag& cancel) {
  const EventSink& emit = services.emit;
  std::string base = services.source->base_url();
  auto model = services.catalog->find(id);
  if (!model) return fail(fmt::format("未知模型: {}", id));
  std::error_code ec;
  const bool made = fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  std::uint64_t total = model_total_size(*model);
  std::uint64_t done = 0;
  for (const auto& file : model->files) {
    // Returning at the first failure leaves the files already finished in place, and a later call
    // counts them by size without fetching them again.
    if (auto got = FileDownload(emit, id, dir, base, file, total, done, cancel).run(); !got) {
      // A folder this download made and left empty goes; one holding a part to resume stays.
      if (made) fs::remove(dir, ec);
      return got;
    }
  }
  emit_model_download(emit, id, "", total, total, "done");
  return {};
}

}  // namespace

ModelDownloads::CancelFlag ModelDownloads::begin(const std::string& id) {
  // Lookup and insertion happen under one lock, so two simultaneous requests for an id cannot both
  // get a flag.
  std::lock_guard l(mutex_);
  if (running_.contains(id)) return nullptr;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  running_.emplace(id, flag);
  return flag;
}

void ModelDownloads::end(const std::string& id) {
  std::lock_guard l(mutex_);
  running_.erase(id);
}

bool ModelDownloads::running(const std::string& id) {
  std::lock_guard l(mutex_);
  return running_.contains(id);
}

void ModelDownloads::cancel(std::string_view id) {
  std::lock_guard l(mutex_);
  // The flag is only set here; the download notices it before its next file or at its next chunk,
  // not while a digest is being computed.
  if (auto it = running_.find(id); it != running_.end()) it->second->store(true);
}

void emit_model_download(const EventSink& emit, std::string_view id, std::string_view file, std::uint64_t downloaded,
                         std::uint64_t total, std::string_view stage) {
  emit("model-download", nlohmann::json{{"id", id}, {"file", file}, {"downloaded", downloaded}, {"total", total},
                                        {"stage", stage}});
}

asio::awaitable<Status> download_model_files(DownloadServices services, std::string id) {
  auto dir = model_dir(id);
  if (!dir) co_return fail(dir.error());

  ModelDownloads& downloads = *services.downloads;
  Flag cancel = downloads.begin(id);
  if (!cancel) co_return fail(fmt::format("模型正在下载中：{}", id));
  // The destructor removes the id even when the work throws, which would otherwise leave the model
  // refused as still downloading. id and services are by-value coroutine parameters, so the
  // references to them stay valid across the co_await.
  struct Unregister {
    ModelDownloads& downloads;
    const std::string& id;
    ~Unregister() { downloads.end(id); }
  };
  Status result;
  {
    Unregister unregister{downloads, id};
    auto work = [&] { return download_blocking(services, id, *dir, cancel); };
    result = co_await run_blocking(work);
  }
  // Runs after the inner scope has closed, so the callback already finds the id no longer
  // registered.
  if (result && services.model_ready) services.model_ready(id);
  co_return result;
}

}  // namespace tovimar
