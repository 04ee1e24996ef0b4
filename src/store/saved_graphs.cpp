/*
 * Finds, loads and tidies the vector index files in the store's folder, whose names carry the
 * table, the column and a version. Loading takes the highest version, deletes the others and puts
 * the graph in the table's cache. The cache mutex guards the slot but is not held during file
 * work.
 */
#include "store/saved_graphs.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"

namespace tovimar::store_detail {

namespace {

constexpr std::string_view graph_suffix = ".graph";

// Table 7, column `emb` and version 12 give "t7_emb.v12.graph".
std::string graph_prefix(std::int64_t uid, std::string_view column) { return fmt::format("t{}_{}.v", uid, column); }

}  // namespace

fs::path graph_file(const TableState& t, std::string_view column, std::uint64_t version) {
  return t.store->folder() / fmt::format("{}{}{}", graph_prefix(t.uid, column), version, graph_suffix);
}

// An empty `column` lists the files of all the table's columns. A folder that cannot be opened
// gives an empty list.
std::vector<std::pair<std::uint64_t, fs::path>> saved_graphs(const fs::path& folder, std::int64_t uid,
                                                             std::string_view column) {
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  // The underscore keeps table 1 from picking up the files of table 12.
  const std::string table_prefix = fmt::format("t{}_", uid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(table_prefix) || !name.ends_with(graph_suffix)) continue;
    // Searching from the end lets a column name contain ".v" itself: "t7_a.v2.v12.graph" is column
    // "a.v2", version 12.
    const auto dot = name.rfind(".v", name.size() - graph_suffix.size());
    if (dot == std::string::npos || dot < table_prefix.size()) continue;
    if (!column.empty() && std::string_view(name).substr(table_prefix.size(), dot - table_prefix.size()) != column)
      continue;
    const std::string digits = name.substr(dot + 2, name.size() - graph_suffix.size() - dot - 2);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    out.emplace_back(std::stoull(digits), entry.path());
  }
  // Versions sort as numbers, so 10 comes after 9 and the newest is last.
  std::sort(out.begin(), out.end());
  return out;
}

void remove_files(const std::vector<std::pair<std::uint64_t, fs::path>>& files, const fs::path& keep) {
  std::error_code ec;
  for (const auto& [version, file] : files)
    if (file != keep) fs::remove(file, ec);
}

std::shared_ptr<const AnnIndex> load_saved_graph(TableState& t, const Field& field,
                                                 const std::shared_ptr<const VectorMatrix>& matrix) {
  {
    std::lock_guard g(t.cache_mutex);
    auto& slot = t.vectors[field.name];
    if (slot.ann || slot.saved_graph_tried) return slot.ann;
    // Set before the file is read, so only one caller tries; others meanwhile get whatever the
    // slot holds, possibly nothing.
    slot.saved_graph_tried = true;
  }
  auto files = saved_graphs(t.store->folder(), t.uid, field.name);
  if (files.empty()) return nullptr;
  const fs::path newest = files.back().second;
  auto loaded = AnnIndex::load(newest, matrix);
  if (!loaded) {
    log_info("tovimar_lib::store", "saved vector index {} not used: {}", newest.filename().string(), loaded.error());
    // When the newest graph fails to load, older ones are deleted too, not tried in its place.
    remove_files(files);
    return nullptr;
  }
  remove_files(files, newest);
  std::lock_guard g(t.cache_mutex);
  auto& slot = t.vectors[field.name];
  // A graph put in the slot during the load wins, and the one just read is dropped.
  if (!slot.ann) slot.ann = *loaded;
  return slot.ann;
}

}  // namespace tovimar::store_detail
