/*
 * Keeps a table of per-frame texts in step with the library table. `frames_without_text` finds
 * what is left to do, `frame_text_row` joins a pending frame with its text, and
 * `write_frame_texts` stores the finished rows. The two tables are matched in memory by thumbnail,
 * and the modification time decides whether a stored text is still current. Nothing is remembered
 * between calls here, so progress lives in the text table alone.
 */
#include "analysis/frame_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <unordered_map>

#include "analysis/pass_run.hpp"
#include "library/store_access.hpp"

namespace tovimar {

// The initialiser is positional and follows the members of `FrameTextRow`, where `thumb` comes
// before the two times; the table schema uses another order.
FrameTextRow frame_text_row(const PendingFrame& frame, std::string text) {
  return FrameTextRow{frame.path, frame.name, frame.source_root, frame.thumb, frame.mtime, frame.t, std::move(text)};
}

Schema frame_text_schema() {
  return Schema{{text_field("path"), text_field("name"), text_field("source_root"), f64_field("mtime"),
                 f64_field("t"), text_field("thumb"), text_field("text")}};
}

namespace {

bool thumbnail_exists(const std::string& thumb) {
  std::error_code ec;
  (void)std::filesystem::status(thumb, ec);
  return !ec;
}

}  // namespace

Result<FramesWithoutText> frames_without_text(const Table& library, Table& texts) {
  // Keyed by thumbnail, so of several library rows sharing one, the last row read wins.
  std::unordered_map<std::string, PendingFrame> frames;
  for (const auto& batch : TRY(library.read_all({"path", "name", "source_root", "mtime", "t", "thumb"}))) {
    const TextColumn* path = string_column(batch, "path");
    const TextColumn* name = string_column(batch, "name");
    const TextColumn* root = string_column(batch, "source_root");
    const TextColumn* thumb = string_column(batch, "thumb");
    if (!path || !name || !root || !thumb) continue;
    const F64Column* mtime = f64_column(batch, "mtime");
    const F64Column* t = f64_column(batch, "t");
    for (std::size_t r = 0; r < batch.num_rows(); ++r)
      frames[thumb->values[r]] = PendingFrame{path->values[r], name->values[r], root->values[r],
                                              thumb->values[r], f64_or_zero(mtime, r), f64_or_zero(t, r)};
  }

  std::unordered_map<std::string, double> texted;
  for (const auto& batch : TRY(texts.read_all({"thumb", "mtime"}))) {
    const TextColumn* thumb = string_column(batch, "thumb");
    if (!thumb) continue;
    const F64Column* mtime = f64_column(batch, "mtime");
    for (std::size_t r = 0; r < batch.num_rows(); ++r) texted[thumb->values[r]] = f64_or_zero(mtime, r);
  }

  FramesWithoutText out;
  std::vector<std::string> stale;
  // With a library time of 20 and a stored time of 10, the text is listed as stale here and its
  // frame comes out as pending below.
  for (const auto& [thumb, mtime] : texted) {
    auto frame = frames.find(thumb);
    if (frame == frames.end() || mtime_differs(frame->second.mtime, mtime)) stale.push_back(thumb);
  }
  if (!stale.empty()) {
    delete_keys_in_chunks(texts, "thumb", stale);
    out.deleted = true;
  }

  for (auto& [thumb, frame] : frames) {
    auto text = texted.find(thumb);
    // `texted` still holds the entries just deleted, so the time must be compared again; presence
    // alone would hide a changed file's frame.
    if (text != texted.end() && !mtime_differs(frame.mtime, text->second)) continue;
    if (!thumbnail_exists(frame.thumb)) continue;
    out.frames.push_back(std::move(frame));
  }
  // A NaN time sorts after every number, so the order stays a strict weak order.
  auto time_key = [](double t) { return std::isnan(t) ? std::numeric_limits<double>::infinity() : t; };
  // The map yields frames in no fixed order, so the sort is what gives callers a usable sequence.
  std::stable_sort(out.frames.begin(), out.frames.end(), [&](const PendingFrame& a, const PendingFrame& b) {
    if (a.path != b.path) return a.path < b.path;
    return time_key(a.t) < time_key(b.t);
  });
  return out;
}

Status write_frame_texts(Table& texts, std::vector<FrameTextRow>& rows) {
  if (rows.empty()) return {};
  TextColumn path, name, root, thumb, text;
  F64Column mtime, t;
  for (const auto& row : rows) {
    // Values are copied, not moved, because the caller's rows must stay whole if the append fails.
    path.values.push_back(row.path);
    name.values.push_back(row.name);
    root.values.push_back(row.source_root);
    mtime.values.push_back(row.mtime);
    t.values.push_back(row.t);
    thumb.values.push_back(row.thumb);
    text.values.push_back(row.text);
  }
  // The columns are matched to the schema by position, so this list must change together with
  // `frame_text_schema`.
  auto batch = TRY(make_batch(frame_text_schema(), {std::move(path), std::move(name), std::move(root),
                                                    std::move(mtime), std::move(t), std::move(thumb),
                                                    std::move(text)}));
  TRY_STATUS(texts.append(batch));
  rows.clear();
  return {};
}

}  // namespace tovimar
