#pragma once
// The approximate indexes saved beside the database (private to the store).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "store/ann_index.hpp"
#include "store/table_state.hpp"
#include "store/vector_matrix.hpp"

namespace tovimar::store_detail {

// The approximate index of a column is saved beside the database as
// "t<table>_<column>.v<version>.graph", named by the table version it was built
// or last confirmed at.
fs::path graph_file(const TableState& t, std::string_view column, std::uint64_t version);

// The saved graphs of a table (of one column, or of all with an empty one), by version.
std::vector<std::pair<std::uint64_t, fs::path>> saved_graphs(const fs::path& folder, std::int64_t uid,
                                                             std::string_view column);

// Removes the files, all but `keep`.
void remove_files(const std::vector<std::pair<std::uint64_t, fs::path>>& files, const fs::path& keep = {});

// The newest saved graph of `column` over `matrix`, or null. A graph that
// cannot be used (unreadable, or naming rows deleted since) is removed: it is
// derived data and the next index build writes a new one. Call under index_mutex.
std::shared_ptr<const AnnIndex> load_saved_graph(TableState& t, const Field& field,
                                                 const std::shared_ptr<const VectorMatrix>& matrix);

}  // namespace tovimar::store_detail
