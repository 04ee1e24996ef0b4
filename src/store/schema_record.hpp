#pragma once
// A table's schema as the store keeps it (private to the store): checked when a
// table is made, and written into the store's list of tables as JSON.
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/store_types.hpp"
#include "util/result.hpp"

namespace tovimar::store_detail {

// A column name a table may use: not empty, at most 64 ASCII letters, digits and
// underscores, not starting with a digit or "__", neither `_distance` nor a
// name SQLite keeps for itself.
bool valid_field_name(std::string_view name);
nlohmann::json schema_to_json(const Schema& schema);
Result<Schema> schema_from_json(std::string_view text);
Status check_schema(const Schema& schema);

}  // namespace tovimar::store_detail
