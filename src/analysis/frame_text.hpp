#pragma once
// The frame-text tables `captions` and `ocr`: one text per sampled frame of the
// library, kept in step with the `library` table by the file's modification
// time and keyed by the frame's thumbnail. Shared by the captions and the
// on-screen-text passes; each opens or creates its own table.
//
// Every function here blocks: call it from the blocking pool.
#include <string>
#include <vector>

#include "store/store.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::string_view captions_table_name = "captions";
inline constexpr std::string_view ocr_table_name = "ocr";

// A library frame that still needs a text (copied from its library row).
struct PendingFrame {
  std::string path;
  std::string name;
  std::string source_root;
  std::string thumb;
  double mtime = 0;
  double t = 0;
};

// One row to write: the frame plus its text (empty: nothing found or no description).
struct FrameTextRow {
  std::string path;
  std::string name;
  std::string source_root;
  std::string thumb;
  double mtime = 0;
  double t = 0;
  std::string text;
};

FrameTextRow frame_text_row(const PendingFrame& frame, std::string text);

// path, name, source_root (text), mtime, t (f64), thumb, text (text); none nullable.
Schema frame_text_schema();

struct FramesWithoutText {
  std::vector<PendingFrame> frames;  // by path (byte order), then by t
  bool deleted = false;              // stale rows were found and their deletion asked for
};

// Reads both tables, deletes the texts whose frame left the library or whose file
// changed (chunks of 200 thumbs; failures ignored), and answers the frames still
// without a current text whose thumbnail file exists. A failed read answers the
// store's error text.
Result<FramesWithoutText> frames_without_text(const Table& library, Table& texts);

// Appends the rows as one batch; on success empties `rows`, on failure leaves
// them. An empty list succeeds without touching the table.
Status write_frame_texts(Table& texts, std::vector<FrameTextRow>& rows);

}  // namespace tovimar
