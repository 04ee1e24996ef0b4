/*
 * Scans a folder and merges the result into the session on a blocking worker, then indexes it,
 * with an announcement after each stage. An error ends the coroutine at once: if indexing fails,
 * the session keeps the folder's items but the second announcement is not sent.
 */
#include "index/add_folder.hpp"

#include "index/scan.hpp"
#include "library/session.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

// The scanned items as the session keeps them; an item that cannot be written
// is left out (it still counts among the files).
std::vector<json> session_items(const std::vector<MediaItem>& scanned) {
  std::vector<json> items;
  items.reserve(scanned.size());
  for (const auto& item : scanned) {
    // Caught per item, so one that cannot be written or parsed drops out alone.
    try {
      items.push_back(json::parse(write_media_items_json(item)));
    } catch (const std::exception&) {
    }
  }
  return items;
}

Status record_in_session(const std::string& folder, const std::vector<json>& items) {
  return update_session_file([&](std::optional<Session> current) -> std::optional<Session> {
    // Without an existing session the merge starts from one with no items.
    return merge_session(current.value_or(Session{{}, json(nullptr)}), folder, items);
  });
}

}  // namespace

asio::awaitable<Result<AddedFolder>> add_folder(IndexServices services, std::string received, std::string run_id) {
  AddedFolder added;
  added.folder = normalize_folder(received);
  const std::string& folder = added.folder;

  // The captured references stay valid because the coroutine awaits the work, keeping its frame
  // alive.
  auto scan_and_record = [&services, &folder]() -> Result<std::size_t> {
    auto scanned = TRY(scan_folder(services.emit, *services.probes, folder));
    TRY_STATUS(record_in_session(folder, session_items(scanned)));
    return scanned.size();
  };
  CO_TRY(std::size_t files, co_await run_blocking(scan_and_record));
  added.files = files;
  services.emit("library-changed", json(folder));

  auto indexing = index_folder(services, folder, std::move(run_id));
  CO_TRY(IndexCounts counts, co_await std::move(indexing));
  added.counts = counts;
  services.emit("library-changed", json(folder));
  co_return added;
}

}  // namespace tovimar
