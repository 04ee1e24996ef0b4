#pragma once
// The in-memory text rows of search (transcripts, captions, on-screen text),
// one slot per table. A slot is empty until a reader fills it; the pass that
// changes a table empties its slot, and source removal empties all three. A
// stored list never changes; a holder of it keeps it valid after the slot lets go.
#include <memory>
#include <mutex>
#include <vector>

namespace tovimar {

struct TextRow;

struct TextRowsSlot {
  std::mutex mutex;
  std::shared_ptr<const std::vector<TextRow>> rows;

  void clear() {
    std::shared_ptr<const std::vector<TextRow>> dropped;
    std::lock_guard l(mutex);
    dropped.swap(rows);
  }
};

struct TextCaches {
  TextRowsSlot speech;
  TextRowsSlot captions;
  TextRowsSlot ocr;

  void clear_all() {
    speech.clear();
    captions.clear();
    ocr.clear();
  }
};

}  // namespace tovimar
