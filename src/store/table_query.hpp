#pragma once
// A table's reads (private to the store): plain scans batch by batch, and
// nearest-neighbour queries, exact or through the approximate index.
#include <functional>
#include <vector>

#include "store/store_types.hpp"
#include "store/table_state.hpp"
#include "util/result.hpp"

namespace tovimar::store_detail {

// Hands the rows to `sink` batch by batch; a sink failure ends the scan with its text.
Status scan_rows(TableState& t, const Query& q, const std::function<Status(RecordBatch)>& sink);

// The rows nearest to the query's vector, nearest first, with their distances.
Result<std::vector<RecordBatch>> nearest_rows(TableState& t, const Query& q);

}  // namespace tovimar::store_detail
