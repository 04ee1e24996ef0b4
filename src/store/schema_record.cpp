/*
 * Turns a table's schema into JSON and back, and checks a schema before a table is made from it.
 * Both directions take their type words from column_type_name, so what one writes the other can
 * read. Reading tests the JSON's shape and the type words only; the rules on names and vector
 * sizes sit in check_schema.
 */
#include "store/schema_record.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tovimar::store_detail {

using json = nlohmann::json;

bool valid_field_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.starts_with("__") || name == distance_column) return false;
  if (!(is_ascii_alpha(name[0]) || name[0] == '_')) return false;
  for (char c : name)
    if (!(is_ascii_alnum(c) || c == '_')) return false;
  // SQLite's own names for the row key, compared in lower case because SQLite ignores case in
  // names: `RowID` is refused too.
  static const std::set<std::string> reserved = {"rowid", "oid", "_rowid_"};
  return !reserved.contains(ascii_lowercase(name));
}

json schema_to_json(const Schema& schema) {
  json out = json::array();
  for (const auto& f : schema.fields)
    out.push_back({{"name", f.name}, {"type", column_type_name(f.type)}, {"nullable", f.nullable}, {"dim", f.dim}});
  return out;
}

Result<Schema> schema_from_json(std::string_view text) {
  // With exceptions off, bad text parses to a discarded value, which is not an array and so fails
  // just below.
  auto j = json::parse(text, nullptr, false);
  if (!j.is_array()) return fail("store: unreadable table schema");
  Schema schema;
  for (const auto& f : j) {
    if (!f.is_object() || !f.contains("name") || !f.contains("type")) return fail("store: unreadable table schema");
    Field field;
    field.name = f.value("name", "");
    const std::string type = f.value("type", "");
    bool known = false;
    // A column type missing from this list can be written but not read back.
    for (auto t : {ColumnType::text, ColumnType::f64, ColumnType::f32, ColumnType::vector})
      if (type == column_type_name(t)) {
        field.type = t;
        known = true;
      }
    if (!known) return fail("store: unreadable table schema");
    field.nullable = f.value("nullable", false);
    field.dim = f.value("dim", 0u);
    schema.fields.push_back(std::move(field));
  }
  return schema;
}

Status check_schema(const Schema& schema) {
  if (schema.fields.empty()) return fail("a table needs at least one column");
  std::set<std::string> seen;
  for (const auto& f : schema.fields) {
    if (!valid_field_name(f.name)) return fail(fmt::format("invalid column name `{}`", f.name));
    // `Title` after `title` counts as a duplicate, as SQLite would take both for one column.
    if (!seen.insert(ascii_lowercase(f.name)).second) return fail(fmt::format("duplicate column `{}`", f.name));
    if (f.type == ColumnType::vector && (f.dim == 0 || f.dim > 65536))
      return fail(fmt::format("column `{}`: a vector needs 1 to 65536 values", f.name));
  }
  return {};
}

}  // namespace tovimar::store_detail
