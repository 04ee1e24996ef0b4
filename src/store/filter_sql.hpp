#pragma once
// A typed filter as SQL (private to the store): a WHERE clause of the
// program's own names with every value bound as a parameter.
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar::store_detail {

// The smallest text above every text that starts with `prefix` (byte order);
// nothing when no such bound exists (a prefix of 0xFF bytes only).
std::optional<std::string> prefix_upper_bound(std::string prefix);

struct SqlFilter {
  std::string where;  // " WHERE ..." or empty
  std::vector<FilterValue> params;
};

Result<SqlFilter> compile_filter(const Schema& schema, const Filter& filter);

// Binds the filter's values from placeholder `first` on.
void bind_all(Stmt& s, const std::vector<FilterValue>& params, int first = 1);

}  // namespace tovimar::store_detail
