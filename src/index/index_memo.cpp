/*
 * Keeps the latest file listing and the latest counts, each under its own table mark and behind
 * one mutex; a lookup whose mark differs finds nothing.
 */
#include "index/index_memo.hpp"

namespace tovimar {

std::shared_ptr<const StoredFiles> IndexMemo::stored_files(const TableMark& at, const std::string& folder) {
  std::lock_guard g(m_);
  if (!files_at_ || !files_at_->same_as(at) || files_folder_ != folder) return nullptr;
  // Shared ownership lets a run go on reading this copy after another listing has replaced it.
  return files_;
}

// Mark, folder and files change under one lock, so a reader cannot pair a new mark with old rows.
void IndexMemo::keep_stored_files(TableMark at, std::string folder, std::shared_ptr<const StoredFiles> files) {
  std::lock_guard g(m_);
  files_at_ = std::move(at);
  files_folder_ = std::move(folder);
  files_ = std::move(files);
}

std::optional<LibrarySummary> IndexMemo::counts(const TableMark& at) {
  std::lock_guard g(m_);
  if (!counts_at_ || !counts_at_->same_as(at)) return std::nullopt;
  return counts_;
}

void IndexMemo::keep_counts(TableMark at, LibrarySummary counts) {
  std::lock_guard g(m_);
  counts_at_ = std::move(at);
  counts_ = counts;
}

}  // namespace tovimar
